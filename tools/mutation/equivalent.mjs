// The list of mutants judged equivalent (tools/mutation/equivalent.txt): mutants that no
// test can catch because the program behaves the same with them. Each entry names the
// file, the operator, the nearest line above that is not blank, the line as it is and as
// the mutant has it (blanks collapsed), and one sentence why; no line number, so that an
// entry holds while the code moves.
//
//   file: launcher/responder.cpp
//   operator: constant
//   above: // One read of at most 2047 bytes.
//   line: char request[2048];
//   mutant: char request[2049];
//   why: the read asks for at most 2047 bytes, so the last byte is never written.
//
// Entries are separated by blank lines; lines starting with '#' are comments.
const fields = ['file', 'operator', 'above', 'line', 'mutant', 'why'];

export function mutantKey({ file, operator, context, before, after }) {
  return JSON.stringify([file, operator, context, before, after]);
}

// { entries: [{ file, operator, line, mutant, why, at }], errors: [text] }.
export function parseEquivalents(text) {
  const entries = [];
  const errors = [];
  let entry = null;
  let lineNumber = 0;
  const finish = () => {
    if (!entry) return;
    const missing = fields.filter((f) => !entry[f]);
    if (missing.length) errors.push(`entry at line ${entry.at}: no ${missing.join(', ')}`);
    else if (!entry.broken) entries.push(entry);
    entry = null;
  };
  for (const line of text.split('\n')) {
    lineNumber++;
    if (line.startsWith('#')) continue;
    if (line.trim() === '') {
      finish();
      continue;
    }
    const m = /^(\w+):\s?(.*)$/.exec(line);
    if (!m || !fields.includes(m[1])) {
      errors.push(`line ${lineNumber}: expected one of ${fields.join(', ')}: ${line}`);
      continue;
    }
    entry ||= { at: lineNumber };
    if (entry[m[1]] !== undefined) {
      errors.push(`line ${lineNumber}: ${m[1]} given twice`);
      entry.broken = true;
    }
    entry[m[1]] = m[2].replace(/\s+/g, ' ').trim();
  }
  finish();
  return { entries, errors };
}

export function equivalentKeys(entries) {
  return new Map(entries.map((e) => [mutantKey({ file: e.file, operator: e.operator, context: e.above, before: e.line, after: e.mutant }), e]));
}

export function formatEquivalent({ file, operator, context, before, after }, why) {
  return `file: ${file}\noperator: ${operator}\nabove: ${context}\nline: ${before}\nmutant: ${after}\nwhy: ${why}\n`;
}
