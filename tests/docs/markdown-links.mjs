// Reads the project's Markdown guides as GitHub shows them and finds what would lead a
// reader nowhere: a relative link to a file that is not in the repository, an #anchor
// that no heading of the file it points into makes, and a `tools/...` path, in prose or
// in code, that names no file of the repository.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';

// The guides: the README, the contributors' guide and every Markdown file in docs/.
export function guideFiles(root) {
  const docs = path.join(root, 'docs');
  const inDocs = existsSync(docs)
    ? readdirSync(docs).filter((name) => name.endsWith('.md')).sort().map((name) => `docs/${name}`)
    : [];
  return ['README.md', 'CONTRIBUTING.md', ...inDocs];
}

// Each line of a file with whether it lies in a fenced code block (``` or ~~~), the
// fence lines themselves counting as code.
function classifyLines(text) {
  const lines = text.split('\n');
  let fence = null;
  return lines.map((line, index) => {
    const opening = /^ {0,3}(`{3,}|~{3,})/.exec(line);
    if (fence === null && opening) {
      fence = opening[1];
      return { line, number: index + 1, code: true };
    }
    if (fence !== null) {
      const closing = new RegExp(`^ {0,3}${fence[0]}{${fence.length},}\\s*$`);
      if (closing.test(line)) fence = null;
      return { line, number: index + 1, code: true };
    }
    return { line, number: index + 1, code: false };
  });
}

// A line with its code spans blanked out, so that what they show is not read as links.
function withoutCodeSpans(line) {
  return line.replace(/(`+)(?:(?!\1).)+?\1/g, (span) => ' '.repeat(span.length));
}

// The text GitHub renders for a heading's Markdown: code spans keep their content, links
// and images keep their text, emphasis marks and HTML tags go.
function headingText(markdown) {
  return markdown
    .split(/(`+[^`]*?`+)/)
    .map((part) => {
      if (part.startsWith('`')) return part.replace(/^`+|`+$/g, '');
      return part
        .replace(/!?\[([^\]]*)\]\([^)]*\)/g, '$1')
        .replace(/<[^>]+>/g, '')
        .replace(/\*+/g, '')
        .replace(/(^|[^\p{L}\p{N}])_+([^_]+?)_+(?=[^\p{L}\p{N}]|$)/gu, '$1$2');
    })
    .join('');
}

// GitHub's anchor for a heading's text: lower case, every character dropped but letters,
// marks, digits, connectors (such as "_"), hyphens and blanks, each blank a hyphen.
export function slug(text) {
  return headingText(text.trim())
    .toLowerCase()
    .replace(/[^\p{L}\p{M}\p{N}\p{Pc} -]/gu, '')
    .replace(/ /g, '-');
}

// The anchors a file offers: one per heading, a repeated one with "-1", "-2", ... as
// GitHub numbers them, and the ids and names of HTML anchors.
export function anchorsOf(text) {
  const anchors = new Set();
  const seen = new Map();
  for (const { line, code } of classifyLines(text)) {
    if (code) continue;
    const heading = /^ {0,3}#{1,6}[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$/.exec(line);
    if (heading) {
      const base = slug(heading[1]);
      const count = seen.get(base) ?? 0;
      seen.set(base, count + 1);
      anchors.add(count === 0 ? base : `${base}-${count}`);
    }
    for (const html of withoutCodeSpans(line).matchAll(/<a\s[^>]*\b(?:id|name)\s*=\s*"([^"]+)"/gi)) {
      anchors.add(html[1]);
    }
  }
  return anchors;
}

// The link targets of a file outside code: inline links and images, reference
// definitions and HTML href and src attributes, each with its line.
export function linksOf(text) {
  const links = [];
  for (const { line, number, code } of classifyLines(text)) {
    if (code) continue;
    const prose = withoutCodeSpans(line);
    const inline = /!?\[(?:[^[\]]|\[[^\]]*\])*\]\(\s*(<[^>]*>|[^)\s]+)(?:\s+(?:"[^"]*"|'[^']*'))?\s*\)/g;
    for (const match of prose.matchAll(inline)) links.push({ target: match[1].replace(/^<|>$/g, ''), line: number });
    const definition = /^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)/.exec(prose);
    if (definition) links.push({ target: definition[1].replace(/^<|>$/g, ''), line: number });
    for (const match of prose.matchAll(/\b(?:href|src)\s*=\s*"([^"]+)"/gi)) links.push({ target: match[1], line: number });
  }
  return links;
}

// Every `tools/...` path a file names, in prose and in code alike, with its line. A path
// written relative to another folder (`../tools/test`) is a link's business, not this.
export function toolPathsOf(text) {
  const paths = [];
  for (const { line, number } of classifyLines(text)) {
    for (const match of line.matchAll(/(?<![\w./-])tools\/[\w./-]*/g)) {
      paths.push({ target: match[0].replace(/[./]+$/, ''), line: number });
    }
  }
  return paths;
}

const external = /^(?:[a-z][a-z0-9+.-]*:|\/\/)/i;

// What leads nowhere in the given files, as "file:line: target: reason" lines.
export function checkGuides(root, files) {
  const problems = [];
  const anchorCache = new Map();
  const anchorsIn = (file) => {
    if (!anchorCache.has(file)) anchorCache.set(file, anchorsOf(readFileSync(file, 'utf8')));
    return anchorCache.get(file);
  };
  const inside = (file) => {
    const relative = path.relative(root, file);
    return relative === '' || (!relative.startsWith('..') && !path.isAbsolute(relative));
  };
  for (const name of files) {
    const file = path.join(root, name);
    if (!existsSync(file)) {
      problems.push(`${name}: missing`);
      continue;
    }
    const text = readFileSync(file, 'utf8');
    for (const { target, line } of linksOf(text)) {
      if (external.test(target)) continue;
      const at = `${name}:${line}: ${target}`;
      const hash = target.indexOf('#');
      const filePart = hash < 0 ? target : target.slice(0, hash);
      const anchor = hash < 0 ? null : target.slice(hash + 1);
      let decoded;
      try {
        decoded = decodeURIComponent(filePart);
      } catch {
        problems.push(`${at}: not a valid address`);
        continue;
      }
      const linked = decoded === '' ? file
        : decoded.startsWith('/') ? path.join(root, decoded) : path.resolve(path.dirname(file), decoded);
      if (!inside(linked)) {
        problems.push(`${at}: outside the repository`);
        continue;
      }
      if (!existsSync(linked)) {
        problems.push(`${at}: no such file`);
        continue;
      }
      if (anchor === null) continue;
      if (statSync(linked).isDirectory() || !linked.endsWith('.md')) {
        problems.push(`${at}: an anchor into a file that is not Markdown`);
      } else if (!anchorsIn(linked).has(decodeURIComponent(anchor))) {
        problems.push(`${at}: no heading makes this anchor in ${path.relative(root, linked)}`);
      }
    }
    for (const { target, line } of toolPathsOf(text)) {
      if (!existsSync(path.join(root, target))) problems.push(`${name}:${line}: ${target}: no such file in the repository`);
    }
  }
  // A path named twice on one line (a link's text and its target) is one problem.
  return [...new Set(problems)];
}
