// The mutants of one C++ source file: the operators that turn one spot of its tokens
// (tokenizer.mjs) into a changed copy of the file. No compiler is asked: a mutant
// that does not compile is found so when it is built.
//
// Preprocessor lines are never mutated: an #include or #define changed is no fault a
// careless edit makes in this code, and a changed #if condition swaps whole branches.

import { keywords, tokenize } from './tokenizer.mjs';

// The indexes of the '<' and '>' tokens that open and close template arguments (casts,
// std::array<...>, template <...>): a '<' after a name whose matching '>' comes before
// the end of the expression.
function templateBrackets(tokens) {
  const brackets = new Set();
  for (let i = 0; i < tokens.length; i++) {
    if (tokens[i].text !== '<') continue;
    const before = tokens[i - 1];
    if (!before || before.kind !== 'ident' || (keywords.has(before.text) && before.text !== 'template' && !before.text.endsWith('_cast'))) continue;
    let depth = 0;
    let parens = 0;
    const inside = [i];
    for (let j = i + 1; j < tokens.length; j++) {
      const t = tokens[j].text;
      if (t === '(' || t === '[') parens++;
      else if (t === ')' || t === ']') { if (--parens < 0) break; }
      else if ([';', '{', '}', '&&', '||', '?'].includes(t) && parens === 0) break;
      else if (t === '<') { depth++; inside.push(j); }
      else if (t === '>' || t === '>>') {
        inside.push(j);
        depth -= t === '>>' ? 2 : 1;
        if (depth < 0) { for (const k of inside) brackets.add(k); break; }
      }
    }
  }
  return brackets;
}

const relationalFlip = { '<': '>', '>': '<', '<=': '>=', '>=': '<=' };
const equalityFlip = { '==': '!=', '!=': '==' };
const boundary = { '<': '<=', '<=': '<', '>': '>=', '>=': '>' };

// An integer literal's value and how to write another in the same base: null for
// anything else (floating literals, user-defined literals).
function integerLiteral(text) {
  const m = /^(0[xX][0-9A-Fa-f']+|0[bB][01']+|0[0-7']*|[1-9][0-9']*)([uU]?[lL]{0,2}[uU]?)$/.exec(text);
  if (!m) return null;
  const digits = m[1].replace(/'/g, '');
  const hex = /^0[xX]/.test(digits);
  const binary = /^0[bB]/.test(digits);
  const octal = !hex && !binary && digits.length > 1 && digits[0] === '0';
  const value = hex || binary ? BigInt(digits) : octal ? BigInt(`0o${digits.slice(1)}`) : BigInt(digits);
  const write = (v) => (hex ? `0x${v.toString(16)}` : binary ? `0b${v.toString(2)}` : octal ? `0${v.toString(8)}` : v.toString()) + m[2];
  return { value, write };
}

// The end (exclusive token index) of the primary expression with its postfix parts that
// starts at token i, or -1: a name, number or literal, or a parenthesized group, with
// any '::', '.', '->' parts, template arguments, calls and subscripts after it.
function postfixEnd(tokens, i, brackets) {
  let j = i;
  const closeOf = (k) => {
    const open = tokens[k].text;
    const close = { '(': ')', '[': ']', '<': '>' }[open];
    let depth = 0;
    for (let m = k; m < tokens.length; m++) {
      const t = tokens[m].text;
      if (t === open && (open !== '<' || brackets.has(m))) depth++;
      else if ((t === close || (open === '<' && t === '>>')) && (open !== '<' || brackets.has(m))) {
        depth -= t === '>>' ? 2 : 1;
        if (depth <= 0) return m + 1;
      }
    }
    return -1;
  };
  if (tokens[j]?.text === '::') j++;
  const first = tokens[j];
  if (!first) return -1;
  if (first.text === '(') j = closeOf(j);
  else if (['ident', 'number', 'string', 'char'].includes(first.kind) && !(first.kind === 'ident' && keywords.has(first.text) && !first.text.endsWith('_cast') && !['true', 'false', 'nullptr', 'this', 'sizeof'].includes(first.text))) j++;
  else return -1;
  while (j > 0 && j < tokens.length) {
    const t = tokens[j].text;
    if ((t === '::' || t === '.' || t === '->') && tokens[j + 1]?.kind === 'ident') j += 2;
    else if (t === '(' || t === '[') j = closeOf(j);
    else if (t === '<' && brackets.has(j)) j = closeOf(j);
    else break;
  }
  return j;
}

// The start (token index) of the postfix expression that ends just before token end.
function postfixStart(tokens, end, brackets) {
  for (let s = end - 1; s >= 0 && s >= end - 40; s--) {
    const k = tokens[s];
    if (k.kind === 'pp') break;
    if (postfixEnd(tokens, s, brackets) === end) {
      // The longest: go on while an earlier start ends here too.
      let best = s;
      for (let t = s - 1; t >= 0 && t >= end - 40; t--) if (postfixEnd(tokens, t, brackets) === end) best = t;
      return best;
    }
  }
  return -1;
}

const statementStarts = new Set([';', '{', '}']);
const notCalls = new Set(['return', 'if', 'while', 'for', 'switch', 'case', 'delete', 'throw', 'else', 'do', 'goto', 'break', 'continue', 'sizeof', 'static_assert', 'using', 'typedef', 'new']);

// Statements that are one call and nothing else (f(x); a.b(x); ::g(); std::h(x);):
// [{ first, semicolon }] as token indexes. Only at brace level, never inside parentheses
// (a for header) or an initializer list.
function callStatements(tokens, brackets) {
  const calls = [];
  let parens = 0;
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i].text;
    if (t === '(' || t === '[') parens++;
    else if (t === ')' || t === ']') parens--;
    if (parens !== 0) continue;
    const before = tokens[i - 1];
    const startsStatement = !before || statementStarts.has(before.text) || before.kind === 'pp' ||
      (before.text === ')' && isControlHeaderEnd(tokens, i - 1)) || before.text === 'else' ||
      (before.text === ':' && tokens[i - 3]?.text !== '?' && isLabelColon(tokens, i - 1));
    if (!startsStatement) continue;
    const first = tokens[i];
    if (!(first.kind === 'ident' || first.text === '::') || notCalls.has(first.text) || (keywords.has(first.text) && !first.text.endsWith('_cast'))) continue;
    const end = postfixEnd(tokens, i, brackets);
    if (end < 0 || tokens[end]?.text !== ';' || tokens[end - 1].text !== ')') continue;
    // The last part must be the call: a name (or name<...>) just before its '('.
    calls.push({ first: i, semicolon: end });
  }
  return calls;
}

function matchingOpen(tokens, close) {
  let depth = 0;
  for (let k = close; k >= 0; k--) {
    if (tokens[k].text === ')') depth++;
    else if (tokens[k].text === '(' && --depth === 0) return k;
  }
  return -1;
}

function isControlHeaderEnd(tokens, close) {
  const open = matchingOpen(tokens, close);
  return open > 0 && ['if', 'while', 'for', 'switch'].includes(tokens[open - 1].text);
}

function isLabelColon(tokens, colon) {
  // case X:, default:, public: and the like; never the ':' of a ternary or a bit field.
  for (let k = colon - 1; k >= 0 && k >= colon - 6; k--) {
    const t = tokens[k].text;
    if (t === 'case' || t === 'default' || t === 'public' || t === 'private' || t === 'protected') return true;
    if ([';', '{', '}', '?'].includes(t)) return false;
  }
  return false;
}

// Where strings are no data of the program: language linkage, assertions, assembly,
// attributes and pragmas.
function stringIsData(tokens, i) {
  const before = tokens[i - 1]?.text;
  if (before === 'extern') return false;
  let parens = 0;
  for (let k = i - 1; k >= 0 && k >= i - 30; k--) {
    const t = tokens[k].text;
    if (t === ')') parens++;
    else if (t === '(' && --parens < 0) {
      const owner = tokens[k - 1]?.text;
      if (['static_assert', 'asm', '__asm__', '__attribute__', '_Pragma', 'deprecated', 'section'].includes(owner)) return false;
      parens = 0;
    } else if ([';', '{', '}'].includes(t)) break;
  }
  return true;
}

const condition = /(==|!=|<=|>=|&&|\|\||^!|[^-]>|<)/;

// Every mutant of the file: { operator, start, end, replacement, line, lastLine }, where
// the text from start to end is replaced; two mutants that give the same file are one.
export function findMutants(source) {
  const tokens = tokenize(source);
  const brackets = templateBrackets(tokens);
  const mutants = [];
  const add = (operator, start, end, replacement, line, lastLine = line) =>
    mutants.push({ operator, start, end, replacement, line, lastLine });
  const afterOperatorKeyword = (i) => tokens[i - 1]?.text === 'operator';

  // Compile-time assertions and alignments: no behaviour of the program.
  const skipped = new Set();
  for (let i = 0; i < tokens.length; i++) {
    if (!['static_assert', 'alignas'].includes(tokens[i].text) || tokens[i + 1]?.text !== '(') continue;
    let depth = 0;
    for (let j = i + 1; j < tokens.length; j++) {
      skipped.add(j);
      if (tokens[j].text === '(') depth++;
      else if (tokens[j].text === ')' && --depth === 0) break;
    }
  }

  for (let i = 0; i < tokens.length; i++) {
    const token = tokens[i];
    const { text, kind } = token;
    if (kind === 'pp' || skipped.has(i)) continue;
    const replace = (operator, replacement) => add(operator, token.start, token.end, replacement, token.line);
    if (kind === 'punct' && !brackets.has(i) && !afterOperatorKeyword(i)) {
      if (relationalFlip[text]) replace('relational', relationalFlip[text]);
      if (boundary[text]) replace('boundary', boundary[text]);
      if (equalityFlip[text]) replace('equality', equalityFlip[text]);
      if (text === '&&') replace('logical', '||');
      if (text === '||') replace('logical', '&&');
      if (text === '!') replace('not-dropped', '');
      if (text === '|') {
        const leftStart = postfixStart(tokens, i, brackets);
        const rightEnd = postfixEnd(tokens, i + 1, brackets);
        if (leftStart >= 0 && rightEnd > 0) {
          add('flag-removed', tokens[leftStart].start, tokens[i + 1].start, '', tokens[leftStart].line, token.line);
          add('flag-removed', tokens[i - 1].end, tokens[rightEnd - 1].end, '', token.line, tokens[rightEnd - 1].line);
        }
      }
    }
    if (kind === 'number') {
      const literal = integerLiteral(text);
      if (literal) {
        const v = literal.value;
        const values = [v + 1n, v - 1n, v * 10n, v / 10n].filter((x) => x >= 0n && x !== v);
        for (const x of [...new Set(values)]) replace('constant', literal.write(x));
      }
    }
    if (kind === 'string' && stringIsData(tokens, i)) {
      const open = text.indexOf('"') + 1;
      const raw = /^(u8|u|U|L)?R"/.test(text) ? text.indexOf('(') + 1 : open;
      add('string', token.start + raw, token.start + raw, 'X', token.line);
    }
    if (kind === 'ident' && text === 'return') {
      let end = i + 1;
      let depth = 0;
      while (end < tokens.length && !(tokens[end].text === ';' && depth === 0)) {
        if (['(', '[', '{'].includes(tokens[end].text)) depth++;
        if ([')', ']', '}'].includes(tokens[end].text)) depth--;
        end++;
      }
      if (end === i + 1 || end >= tokens.length) continue;
      const from = tokens[i + 1].start;
      const to = tokens[end - 1].end;
      const expression = source.slice(from, to);
      const single = end === i + 2 ? tokens[i + 1] : null;
      let replacement = null;
      if (single?.text === 'true') replacement = 'false';
      else if (single?.text === 'false') replacement = 'true';
      else if (single?.kind === 'number' || single?.text === 'nullptr' || single?.kind === 'string') replacement = null; // constants have their own operator
      else if (condition.test(expression.replace(/->/g, ''))) replacement = `!(${expression})`;
      else replacement = '0';
      if (replacement !== null) add('return-value', from, to, replacement, tokens[i + 1].line, tokens[end - 1].line);
    }
  }

  const calls = callStatements(tokens, brackets);
  for (let c = 0; c < calls.length; c++) {
    const { first, semicolon } = calls[c];
    add('call-removed', tokens[first].start, tokens[semicolon].end, ';', tokens[first].line, tokens[semicolon].line);
    const next = calls[c + 1];
    if (next && next.first === semicolon + 1) {
      const a = source.slice(tokens[first].start, tokens[semicolon].end);
      const b = source.slice(tokens[next.first].start, tokens[next.semicolon].end);
      const between = source.slice(tokens[semicolon].end, tokens[next.first].start);
      add('calls-swapped', tokens[first].start, tokens[next.semicolon].end, b + between + a, tokens[first].line, tokens[next.semicolon].line);
    }
  }

  const seen = new Set();
  return mutants
    .sort((a, b) => a.start - b.start || a.end - b.end)
    .filter((m) => {
      const key = `${m.start}:${m.end}:${m.replacement}`;
      if (seen.has(key)) return false;
      seen.add(key);
      return true;
    });
}

// The file with the mutant in it.
export function applyMutant(source, mutant) {
  return source.slice(0, mutant.start) + mutant.replacement + source.slice(mutant.end);
}

const normalize = (text) => text.replace(/\s+/g, ' ').trim();

// What the mutant changes, as it is keyed in the list of equivalent mutants and shown:
// the lines it touches before and after, and the nearest line above them that is not
// blank (so that two equal lines in a file keep apart), each with its blanks collapsed.
// Line numbers play no part, so that a mutant keeps its key when code moves.
export function describeMutant(source, mutant) {
  const lineStart = source.lastIndexOf('\n', mutant.start - 1) + 1;
  const above = source.slice(0, Math.max(0, lineStart - 1)).split('\n').reverse().find((l) => l.trim() !== '') ?? '';
  let lineEnd = source.indexOf('\n', Math.max(mutant.end, mutant.start));
  if (lineEnd < 0) lineEnd = source.length;
  const before = source.slice(lineStart, lineEnd);
  const after = source.slice(lineStart, mutant.start) + mutant.replacement + source.slice(mutant.end, lineEnd);
  return { before: normalize(before), after: normalize(after), context: normalize(above) };
}
