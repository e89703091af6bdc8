// The DynamoDB tables the host's stores use, as tests/support/dynalite.mjs creates them.
export const TABLES = {
  shared: 'larch-shared',
  tokens: 'larch-tokens',
  subscriptions: 'larch-subscriptions',
  reconstruction: 'larch-reconstruction',
};
