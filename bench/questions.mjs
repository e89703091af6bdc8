// Questions for the search benchmarks: everyday phrases from across the KJV, so that answers
// come from many works and carry catalog links.
export const questions = [
  'the lord is my shepherd', 'in the beginning', 'love is patient', 'a time to every purpose',
  'comfort ye my people', 'the word was made flesh', 'trust in the lord with all thine heart',
  'I will lift up mine eyes unto the hills', 'a new heaven and a new earth', 'whither thou goest',
  'the grass withereth', 'blessed are the meek', 'by the rivers of babylon', 'vanity of vanities',
  'let there be light', 'the valley of the shadow of death', 'faith hope charity',
  'wisdom is the principal thing', 'they that wait upon the lord', 'the truth shall make you free',
];
