// Contour families of the sandbox corpus, the books that belong to them, and the
// word lists used to derive a family shortlist from a query.

export const FAMILIES = [
  { id: 1, name: 'law' },
  { id: 2, name: 'history' },
  { id: 3, name: 'wisdom' },
  { id: 4, name: 'poetry' },
  { id: 5, name: 'prophets' },
  { id: 6, name: 'gospels' },
  { id: 7, name: 'letters' },
  { id: 8, name: 'apocalypse' },
];

const ID = Object.fromEntries(FAMILIES.map((f) => [f.name, f.id]));

export function familyName(id) {
  const f = FAMILIES.find((x) => x.id === id);
  return f ? f.name : `family-${id}`;
}

export function maskOf(ids) {
  let mask = 0;
  for (const id of ids) if (id >= 0 && id <= 31) mask = (mask | (1 << id)) >>> 0;
  return mask;
}

export function idsOfMask(mask) {
  const ids = [];
  for (let n = 0; n < 32; n++) if ((mask >>> n) & 1) ids.push(n);
  return ids;
}

// Books of the King James Version in canonical order, as the `bible` program names
// them: [name, chapters, primary family, secondary families].
export const BOOKS = [
  ['Genesis', 50, 'law', ['history']],
  ['Exodus', 40, 'law', ['history']],
  ['Leviticus', 27, 'law', []],
  ['Numbers', 36, 'law', ['history']],
  ['Deuteronomy', 34, 'law', []],
  ['Joshua', 24, 'history', []],
  ['Judges', 21, 'history', []],
  ['Ruth', 4, 'history', []],
  ['1 Samuel', 31, 'history', []],
  ['2 Samuel', 24, 'history', []],
  ['1 Kings', 22, 'history', []],
  ['2 Kings', 25, 'history', []],
  ['1 Chronicles', 29, 'history', []],
  ['2 Chronicles', 36, 'history', []],
  ['Ezra', 10, 'history', []],
  ['Nehemiah', 13, 'history', []],
  ['Esther', 10, 'history', []],
  ['Job', 42, 'wisdom', ['poetry']],
  ['Psalms', 150, 'poetry', ['wisdom']],
  ['Proverbs', 31, 'wisdom', []],
  ['Ecclesiastes', 12, 'wisdom', []],
  ['Song of Solomon', 8, 'poetry', []],
  ['Isaiah', 66, 'prophets', []],
  ['Jeremiah', 52, 'prophets', []],
  ['Lamentations', 5, 'poetry', ['prophets']],
  ['Ezekiel', 48, 'prophets', ['apocalypse']],
  ['Daniel', 12, 'prophets', ['apocalypse']],
  ['Hosea', 14, 'prophets', []],
  ['Joel', 3, 'prophets', []],
  ['Amos', 9, 'prophets', []],
  ['Obadiah', 1, 'prophets', []],
  ['Jonah', 4, 'prophets', ['history']],
  ['Micah', 7, 'prophets', []],
  ['Nahum', 3, 'prophets', []],
  ['Habakkuk', 3, 'prophets', []],
  ['Zephaniah', 3, 'prophets', []],
  ['Haggai', 2, 'prophets', []],
  ['Zechariah', 14, 'prophets', ['apocalypse']],
  ['Malachi', 4, 'prophets', []],
  ['Matthew', 28, 'gospels', []],
  ['Mark', 16, 'gospels', []],
  ['Luke', 24, 'gospels', []],
  ['John', 21, 'gospels', []],
  ['Acts', 28, 'history', []],
  ['Romans', 16, 'letters', []],
  ['1 Corinthians', 16, 'letters', []],
  ['2 Corinthians', 13, 'letters', []],
  ['Galatians', 6, 'letters', []],
  ['Ephesians', 6, 'letters', []],
  ['Philippians', 4, 'letters', []],
  ['Colossians', 4, 'letters', []],
  ['1 Thessalonians', 5, 'letters', []],
  ['2 Thessalonians', 3, 'letters', []],
  ['1 Timothy', 6, 'letters', []],
  ['2 Timothy', 4, 'letters', []],
  ['Titus', 3, 'letters', []],
  ['Philemon', 1, 'letters', []],
  ['Hebrews', 13, 'letters', []],
  ['James', 5, 'letters', ['wisdom']],
  ['1 Peter', 5, 'letters', []],
  ['2 Peter', 3, 'letters', []],
  ['1 John', 5, 'letters', []],
  ['2 John', 1, 'letters', []],
  ['3 John', 1, 'letters', []],
  ['Jude', 1, 'letters', []],
  ['Revelation', 22, 'apocalypse', []],
].map(([name, chapters, primary, secondary], index) => ({
  name,
  order: index + 1,
  chapters,
  familyId: ID[primary],
  familyMask: maskOf([ID[primary], ...secondary.map((s) => ID[s])]),
}));

// Words that point at a family. A query word found in a family's list counts one
// point for that family; book names count too, so "psalm" leans to poetry.
export const LEXICON = {
  law: ['law', 'laws', 'commandment', 'commandments', 'statute', 'statutes', 'ordinance', 'ordinances',
    'sacrifice', 'offering', 'offerings', 'altar', 'priest', 'priests', 'tabernacle', 'sabbath',
    'moses', 'covenant', 'genesis', 'exodus', 'leviticus', 'deuteronomy', 'creation', 'created', 'beginning'],
  history: ['king', 'kings', 'reigned', 'reign', 'battle', 'war', 'army', 'captain', 'chronicles',
    'samuel', 'david', 'saul', 'solomon', 'city', 'cities', 'judges', 'joshua', 'ruth', 'esther', 'nehemiah', 'acts'],
  wisdom: ['wisdom', 'wise', 'fool', 'fools', 'foolish', 'understanding', 'knowledge', 'instruction',
    'proverb', 'proverbs', 'vanity', 'season', 'counsel', 'prudent', 'ecclesiastes', 'job'],
  poetry: ['psalm', 'psalms', 'praise', 'sing', 'song', 'songs', 'harp', 'rejoice', 'shepherd',
    'beloved', 'lamentations', 'hills', 'soul'],
  prophets: ['prophet', 'prophets', 'prophesy', 'vision', 'woe', 'hosts', 'saith', 'comfort',
    'isaiah', 'jeremiah', 'ezekiel', 'daniel', 'repent', 'judgment', 'captivity'],
  gospels: ['jesus', 'disciples', 'disciple', 'parable', 'parables', 'pharisees', 'multitude', 'galilee',
    'baptized', 'gospel', 'matthew', 'mark', 'luke', 'word', 'light', 'born', 'apostles'],
  letters: ['grace', 'brethren', 'church', 'churches', 'apostle', 'epistle', 'faith', 'saints',
    'romans', 'corinthians', 'galatians', 'ephesians', 'jude', 'hope', 'charity'],
  apocalypse: ['revelation', 'beast', 'dragon', 'seal', 'seals', 'trumpet', 'lamb', 'throne',
    'angel', 'angels', 'jerusalem', 'new', 'end', 'alpha', 'omega'],
};

const LEXICON_BY_WORD = new Map();
for (const [family, words] of Object.entries(LEXICON)) {
  for (const w of words) {
    if (!LEXICON_BY_WORD.has(w)) LEXICON_BY_WORD.set(w, []);
    LEXICON_BY_WORD.get(w).push(ID[family]);
  }
}

export function lexiconFamilies(word) {
  return LEXICON_BY_WORD.get(word) || [];
}

// Lower-case ASCII word tokens; "LORD's" gives "lord" and "s".
export function tokenize(text) {
  return text.toLowerCase().match(/[a-z0-9]+/g) || [];
}

// Family score per id: the number of query tokens in the family's word list.
export function familyScores(query) {
  const scores = new Map(FAMILIES.map((f) => [f.id, 0]));
  for (const token of tokenize(query)) {
    for (const id of lexiconFamilies(token)) scores.set(id, scores.get(id) + 1);
  }
  return scores;
}

// The shortlist rule: families with the top score are preferred, other families with a
// score are acceptable, and the rest are excluded. A query that names no family gets an
// empty shortlist, which leaves every block at weight 1.0.
export function shortlistFor(query) {
  const scores = familyScores(query);
  const best = Math.max(...scores.values());
  if (best === 0) return { preferred: [], acceptable: [], excluded: [], expected: [] };
  const byScore = FAMILIES.map((f) => f.id).sort((a, b) => scores.get(b) - scores.get(a) || a - b);
  const preferred = byScore.filter((id) => scores.get(id) === best);
  const acceptable = byScore.filter((id) => scores.get(id) > 0 && scores.get(id) < best);
  const excluded = FAMILIES.map((f) => f.id).filter((id) => scores.get(id) === 0);
  return { preferred, acceptable, excluded, expected: [...preferred, ...acceptable] };
}
