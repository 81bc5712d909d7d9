// A C++ tokenizer for the mutation tool: it knows comments, string and character literals
// (raw ones too) and preprocessor lines, which is all the operators need to find the
// spots they change.

export const keywords = new Set([
  'alignas', 'alignof', 'asm', 'auto', 'bool', 'break', 'case', 'catch', 'char', 'class', 'const',
  'constexpr', 'const_cast', 'continue', 'decltype', 'default', 'delete', 'do', 'double',
  'dynamic_cast', 'else', 'enum', 'explicit', 'extern', 'false', 'float', 'for', 'goto', 'if',
  'inline', 'int', 'long', 'namespace', 'new', 'noexcept', 'nullptr', 'operator', 'private',
  'protected', 'public', 'reinterpret_cast', 'return', 'short', 'signed', 'sizeof', 'static',
  'static_assert', 'static_cast', 'struct', 'switch', 'template', 'this', 'throw', 'true', 'try',
  'typedef', 'typename', 'union', 'unsigned', 'using', 'virtual', 'void', 'volatile', 'while',
]);

// Longest first, so that the tokenizer takes "<<=" before "<<" before "<".
const punctuators = [
  '<<=', '>>=', '...', '->*', '::', '->', '++', '--', '<<', '>>', '<=', '>=', '==', '!=', '&&', '||',
  '+=', '-=', '*=', '/=', '%=', '&=', '|=', '^=', '.*',
];

// Tokens: { kind: 'ident'|'number'|'string'|'char'|'punct'|'pp', text, start, end, line }.
// Comments and blanks are dropped; a preprocessor line (with its continuations) is one
// 'pp' token.
export function tokenize(source) {
  const tokens = [];
  let i = 0;
  let line = 1;
  let atLineStart = true;
  const n = source.length;
  const push = (kind, start, startLine) => tokens.push({ kind, text: source.slice(start, i), start, end: i, line: startLine });
  while (i < n) {
    const c = source[i];
    if (c === '\n') { line++; i++; atLineStart = true; continue; }
    if (c === ' ' || c === '\t' || c === '\r' || c === '\f' || c === '\v') { i++; continue; }
    if (c === '/' && source[i + 1] === '/') {
      while (i < n && source[i] !== '\n') i++;
      continue;
    }
    if (c === '/' && source[i + 1] === '*') {
      const close = source.indexOf('*/', i + 2);
      const stop = close < 0 ? n : close + 2;
      for (let j = i; j < stop; j++) if (source[j] === '\n') line++;
      i = stop;
      continue;
    }
    const start = i;
    const startLine = line;
    if (c === '#' && atLineStart) {
      // To the end of the line, over continuations and comments that hold line ends.
      while (i < n && source[i] !== '\n') {
        if (source[i] === '\\' && source[i + 1] === '\n') { i += 2; line++; continue; }
        if (source[i] === '/' && source[i + 1] === '*') {
          const close = source.indexOf('*/', i + 2);
          const stop = close < 0 ? n : close + 2;
          for (let j = i; j < stop; j++) if (source[j] === '\n') line++;
          i = stop;
          continue;
        }
        i++;
      }
      push('pp', start, startLine);
      continue;
    }
    atLineStart = false;
    const literalPrefix = /^(u8|u|U|L)?(R)?(["'])/.exec(source.slice(i, i + 4));
    if (literalPrefix && (i === 0 || !/[A-Za-z0-9_]/.test(source[i - 1]))) {
      const quote = literalPrefix[3];
      i += literalPrefix[0].length;
      if (literalPrefix[2] && quote === '"') {
        const open = source.indexOf('(', i);
        const delimiter = source.slice(i, open);
        const close = source.indexOf(`)${delimiter}"`, open);
        const stop = close < 0 ? n : close + delimiter.length + 2;
        for (let j = i; j < stop; j++) if (source[j] === '\n') line++;
        i = stop;
      } else {
        while (i < n && source[i] !== quote && source[i] !== '\n') i += source[i] === '\\' ? 2 : 1;
        i++;
      }
      push(quote === '"' ? 'string' : 'char', start, startLine);
      continue;
    }
    if (/[A-Za-z_]/.test(c)) {
      while (i < n && /[A-Za-z0-9_]/.test(source[i])) i++;
      push('ident', start, startLine);
      continue;
    }
    if (/[0-9]/.test(c) || (c === '.' && /[0-9]/.test(source[i + 1] || ''))) {
      // A pp-number: digits, letters, digit separators, dots and signed exponents.
      while (i < n) {
        const hexNumber = /^0[xX]/.test(source.slice(start, start + 2));
        if ((hexNumber ? /[pP]/ : /[eE]/).test(source[i]) && /[+-]/.test(source[i + 1] || '')) {
          i += 2;
          continue;
        }
        if (/[A-Za-z0-9_.']/.test(source[i])) { i++; continue; }
        break;
      }
      push('number', start, startLine);
      continue;
    }
    const punct = punctuators.find((p) => source.startsWith(p, i));
    i += punct ? punct.length : 1;
    push('punct', start, startLine);
  }
  return tokens;
}
