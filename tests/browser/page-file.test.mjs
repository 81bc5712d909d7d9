// The page file itself, as the build embeds it: encoding, bytes, section layout and
// the inline scripts' shared global scope. No browser needed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import vm from 'node:vm';
import { PAGE_FILE, REPO_ROOT } from './support.mjs';

const bytes = readFileSync(PAGE_FILE);
const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);

test('bytes: UTF-8 without BOM, LF only, no tab or NUL, ends with </html>', () => {
  assert.notDeepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], 'byte-order mark at the start');
  for (const [name, code] of [['CR', 0x0d], ['NUL', 0x00], ['tab', 0x09]]) {
    assert.equal(bytes.indexOf(code), -1, `${name} byte in the page`);
  }
  assert.ok(text.startsWith('<!doctype html>'), 'lower-case doctype first');
  assert.ok(text.endsWith('</html>'), 'the page must end with </html> and no line end');
  const nonAscii = new Set([...text].filter((ch) => ch.codePointAt(0) > 0x7f));
  assert.deepEqual([...nonAscii].sort(), ['·', '—', '▶'].sort());
});

test('section comments stand once each, in order, and nothing but tags follows them', () => {
  const marks = ['<!--SKIN-->', '<!--/SKIN-->', '<!--EQUNIQUE-->', '<!--/EQUNIQUE-->'];
  const at = marks.map((m) => text.indexOf(m));
  for (const [i, m] of marks.entries()) {
    assert.ok(at[i] > 0, `${m} missing`);
    assert.equal(text.indexOf(m, at[i] + 1), -1, `${m} appears twice`);
  }
  assert.deepEqual([...at].sort((a, b) => a - b), at, 'section comments out of order');
  assert.equal(text.match(/<!--/g).length, 4, 'the page has no other comments');
  const tail = text.slice(at[0]);
  assert.doesNotMatch(tail, /\n/, 'line break after the SKIN comment');
  assert.doesNotMatch(tail, />\s+</, 'white space between tags after the SKIN comment');
  assert.ok(text.slice(0, at[0]).endsWith('</script>'), 'the SKIN comment follows the first script directly');
  assert.match(tail, /<!--\/EQUNIQUE--><script id=framewrap>(?:(?!<\/script>)[\s\S])*<\/script><\/body><\/html>$/,
    'the frame wrapper follows /EQUNIQUE directly and is the last thing in the body');
});

test('skeleton: the landmark tags stand in document order', () => {
  const landmarks = [
    '<!doctype html>', '<html>', '<head>', '<meta charset="utf-8">',
    '<title>Bluefern Reels 22 Player — TAPE_OWL 340/340</title>',
    '<style>', '</style><style id=frametrim>', '</style><style id=panelside>', '</head>',
    '<body>', '<header>', '</header>', '<main>', '<section id="stage">', '<aside id="panel">', '</main>',
    '<div class="bar">', '<script>', '</script><!--SKIN--><section id=skinpicker>',
    '</section><!--/SKIN--><!--EQUNIQUE--><section id=equnique ', '</section><script>',
    '</script><!--/EQUNIQUE--><script id=framewrap>', '</body></html>',
  ];
  let from = 0;
  for (const mark of landmarks) {
    const at = text.indexOf(mark, from);
    assert.ok(at >= from, `${JSON.stringify(mark)} missing or out of order`);
    from = at + mark.length;
  }
  assert.equal(text.match(/<style\b/g).length, 3, 'three style elements');
  assert.equal(text.match(/<script\b/g).length, 4, 'four scripts');
  assert.doesNotMatch(text, /<(link|base|meta name)\b|<script [^>]*src=/i, 'no external stylesheet, script or viewport');
});

test('the repeated runs stand literally in the page and match their generator', () => {
  const select = /<select id=skin>(.*?)<\/select>/.exec(text)[1];
  assert.equal(select.match(/<option value="[a-z0-9_]*">/g).length, 101, '101 options with quoted values');
  assert.doesNotMatch(select, /selected/);
  assert.equal(text.match(/<input aria-label="\d+Hz gain" type=range min=-?\d+ max=\d+ value=-?\d+ style="width:58px">/g).length, 66,
    'sixty-six band sliders with their attributes in order');
  execFileSync(process.execPath, [join(REPO_ROOT, 'tools', 'generate', 'gen-page-parts.mjs'), '--check'], { stdio: 'pipe' });
});

// Top-level names of one classic script: compile and run it in an empty realm. It
// stops at its first use of the DOM, but its declarations are all instantiated
// before it runs: var and function names become properties of the global object,
// let/const/class names stay in the global lexical scope (readable or in their
// temporal dead zone), and both can be probed for every identifier in its text.
function topLevelNames(source) {
  const realm = vm.createContext({});
  const inherited = (id) => vm.runInContext(`${JSON.stringify(id)} in globalThis`, realm);
  const preset = new Set(source.match(/[A-Za-z_$][\w$]*/g).filter(inherited));
  try { vm.runInContext(source, realm); } catch (err) {
    if (err.name === 'SyntaxError') throw err;
  }
  const names = new Set();
  for (const id of new Set(source.match(/[A-Za-z_$][\w$]*/g))) {
    if (preset.has(id) || ['this', 'true', 'false', 'null'].includes(id)) continue;
    const probe = `(() => { if (Object.prototype.hasOwnProperty.call(globalThis, ${JSON.stringify(id)})) return true;` +
      ` try { return typeof ${id} !== 'undefined'; } catch (e) { return e instanceof ReferenceError; } })()`;
    let declared = false;
    try { declared = vm.runInContext(probe, realm); } catch { /* a keyword, not a name */ }
    if (declared) names.add(id);
  }
  return names;
}

test('inline scripts declare their own top-level names, none of them twice', () => {
  const scripts = [...text.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  const sets = scripts.map(topLevelNames);
  assert.deepEqual(sets.map((s) => [...s].sort()), [
    ['THEMES', 'items', 'note', 'sel', 'setTheme', 'stage', 'v'],
    ['applySkin', 'q', 'sk'],
    ['vv'],
    [],
  ]);
  // All four share one global scope in the browser: running them one after another
  // in one realm throws a SyntaxError for a let/const clash.
  const shared = vm.createContext({});
  for (const source of scripts) {
    try { vm.runInContext(source, shared); } catch (err) {
      assert.notEqual(err.name, 'SyntaxError', `script failed to instantiate: ${err.message}`);
    }
  }
});
