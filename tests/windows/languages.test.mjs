// Console text in any language. On a console (a pseudo-terminal under Wine) the program
// hands its text over as UTF-16, so that the console shows every character whatever its
// code page; on a pipe it writes the UTF-8 bytes as they are. The system's reason for a
// failed bind is taken as UTF-16 too, in the user's language.
//
// Run by tools/wine-tests (TAPEOWL_EXE = the .exe, TAPEOWL_EXE_PREFIX = wine). Wine
// takes its language and the terminal's character set from LANG; the locales are built
// for the run with localedef, so that the host need not have them installed.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import { ownedTemporaryFolder } from '../../tools/lib/process-groups.mjs';
import { capture, exchange, pageResponse, startServer } from '../process/harness.mjs';
import { banner, bannerEndOnScreen, bannerLines, bannerMarks, exportLine } from '../process/printed-texts.mjs';
import { privatePrefix } from './private-prefix.mjs';
import { commandLine, consoleLines, probeCommand } from './start-probe.mjs';
import { onTerminal, playerArgv, playerCommand, quote } from './terminal.mjs';

// Removed when this file ends, however it ends.
const scratch = ownedTemporaryFolder('tapeowl-languages-');

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The environment of a run in the given UTF-8 locale (C, ru_RU, ja_JP).
function inLocale(name) {
  const env = { ...process.env, LANG: `${name}.UTF-8`, LC_ALL: `${name}.UTF-8` };
  if (name === 'C') return env;
  const folder = path.join(scratch, 'locales');
  mkdirSync(folder, { recursive: true });
  const built = spawnSync('localedef', ['-i', name, '-f', 'UTF-8', path.join(folder, `${name}.UTF-8`)],
    { encoding: 'utf8' });
  assert.equal(built.status, 0, `localedef ${name}: ${built.stderr}`);
  return { ...env, LOCPATH: folder };
}

const utf8 = inLocale('C');

describe('the banner names a --geometry in any script', () => {
  const values = [['Cyrillic', 'Экран-1280x720'], ['Japanese', '画面-1280x720']];
  for (const [label, geometry] of values) {
    test(`${label}, on a pipe: the UTF-8 bytes`, async () => {
      const server = await startServer(['--no-open', '--port', '0', '--geometry', geometry]);
      try {
        assert.equal(server.banner, banner({ port: server.port, geometry }, '\r\n'));
        assert.ok((await exchange(server.port, 'GET / HTTP/1.1\r\n\r\n')).data.equals(pageResponse));
      } finally {
        await server.stop();
      }
    });

    test(`${label}, on a console: the characters themselves`, async () => {
      const terminal = onTerminal(playerCommand(['--no-open', '--port', '0', '--geometry', geometry]), { env: utf8 });
      try {
        const screen = await terminal.waitFor(bannerEndOnScreen);
        const [, port] = new RegExp(`${escape(bannerMarks.beforePort)}(\\d+)`).exec(screen);
        assert.ok(screen.split('\n').includes(bannerLines({ port, geometry })[0]), JSON.stringify(screen));
      } finally {
        terminal.type('\x03');
        await terminal.end();
      }
    });
  }
});

test('the export\'s confirmation names a Cyrillic path, on a console', async () => {
  const folder = path.basename(mkdtempSync(path.join(scratch, 'Снимки-')));
  const argument = `${folder}\\кадр.png`;
  const terminal = onTerminal(playerCommand(['--screenshot', argument]), { cwd: scratch, env: utf8 });
  try {
    const screen = await terminal.waitFor(/^status=\d+$/m);
    assert.match(screen, /^status=0$/m);
    assert.ok(screen.split('\n').includes(exportLine(argument)),
      JSON.stringify(screen));
    assert.ok(readFileSync(path.join(scratch, folder, 'кадр.png')).equals(capture));
  } finally {
    await terminal.end();
  }
});

// Characters outside the Basic Multilingual Plane take four bytes of UTF-8 and two UTF-16
// units (a surrogate pair); the program hands its console text over in pieces of a
// bounded number of units, and such a character must reach the console whole, wherever
// it stands against the end of a piece. What reaches the console is read back from its
// screen buffer by the start probe (Wine's console draws such a character on a terminal
// as two replacement characters, whatever the program wrote). Under Wine the buffer
// holds a pair split between two writes just as it holds a whole one, so what these
// cases can tell apart is the UTF-8 the program converts: a sequence cut at the end of a
// piece shows as replacement characters.
describe('characters outside the Basic Multilingual Plane reach the console whole', () => {
  const onConsole = async (args) => {
    const report = path.join(scratch, `cells-${process.hrtime.bigint()}.txt`);
    const terminal = onTerminal(probeCommand('read-console', commandLine(args), 60_000,
      { output: ` >${quote(report)}` }), { cwd: scratch, env: utf8 });
    try {
      const screen = await terminal.waitFor(/^status=\d+$/m, 90_000);
      const [, status] = /^status=(\d+)$/m.exec(screen);
      return { status: Number(status), lines: consoleLines(readFileSync(report, 'utf8')) };
    } finally {
      await terminal.end();
    }
  };

  // A run of owls and film frames long enough to fill more than one piece, after 0 to 3
  // ASCII characters, so that one of the four-byte sequences straddles any boundary.
  const run = '🦉🎞️'.repeat(400);
  for (const pad of [0, 1, 2, 3]) {
    test(`an unknown option of ${run.length} units after ${pad} ASCII characters, on standard error`, async () => {
      const option = `${'x'.repeat(pad)}${run}`;
      const { status, lines } = await onConsole([option]);
      assert.equal(status, 2);
      const shown = lines.find((line) => line.startsWith('unknown option ')) ?? '';
      assert.ok(!shown.includes('\uFFFD'), `replacement characters at units ${[...shown.matchAll(/\uFFFD/g)].map((m) => m.index).join(', ')}`);
      assert.equal(shown, `unknown option ${option}`);
    });
  }

  // A character on each side of each boundary between UTF-8 lengths (two bytes up to
  // U+07FF, three from U+0800, whose lead byte is 0xE0, four from U+10000), so that a
  // lead byte read as the wrong length shows.
  test('an unknown option of characters at the edges of each UTF-8 length, on standard error', async () => {
    const option = '\u00A9\u07FF\u0800\u0E01\uFF21\u{10000}'.repeat(20);
    const { status, lines } = await onConsole([option]);
    assert.equal(status, 2);
    assert.equal(lines.find((line) => line.startsWith('unknown option ')), `unknown option ${option}`);
  });

  test('the export\'s confirmation names a path with such characters, on standard output', async () => {
    const folder = path.basename(mkdtempSync(path.join(scratch, 'Кадры🎞️-')));
    const argument = `${folder}\\сова🦉.png`;
    const { status, lines } = await onConsole(['--screenshot', argument]);
    assert.equal(status, 0);
    assert.ok(lines.includes(`screenshot: ${argument} (embedded demo-playing capture, theme=github-dark)`),
      JSON.stringify(lines));
    assert.ok(readFileSync(path.join(scratch, folder, 'сова🦉.png')).equals(capture));
  });
});

// A port below 1024 is refused to a process without the right to bind it, and Wine
// reports that as WSAEACCES (10013), the code a port reserved by Windows gives. Wine's
// server makes the sockets, so the server must lack that right: a server of its own, in
// a user namespace, on a private copy of the run's prefix. As a user other than root
// the suite's own server lacks the right already.
function serverWithoutLowPorts() {
  if (process.getuid() !== 0) return { env: {}, stop: () => {} };
  if (spawnSync('unshare', ['--user', '--map-root-user', 'true']).status !== 0) return null;
  return privatePrefix(path.join(scratch, 'prefix'), { wrap: ['unshare', '--user', '--map-root-user'] });
}
const restricted = serverWithoutLowPorts();
after(() => restricted?.stop());
const unavailable = restricted ? false : 'running as root, and no user namespace to drop the right to bind low ports';

describe('a port that Windows may keep for itself (WSAEACCES)', { skip: unavailable }, () => {
  // The lines after the reason: both causes, how to see each, and the way out.
  const advice = (port) => [
    `Port ${port} may be reserved by Windows, or in use by another user's program.`,
    'Reserved ports: netsh interface ipv4 show excludedportrange protocol=tcp',
    'Ports in use: netstat -ano -p tcp',
    'Or try --port 0, which lets the system choose a free port.',
  ];
  const run = (port, env) => {
    const [file, ...args] = playerArgv(['--no-open', '--port', String(port)]);
    const result = spawnSync(file, args, { env: { ...env, ...restricted.env }, encoding: 'utf8', timeout: 60_000 });
    if (result.error) throw result.error;
    return result;
  };

  // The reason whole, to its last letter, without the full stop and line end that close
  // the system's text: Windows' for WSAEACCES, or Wine's.
  const reason = '(?:An attempt was made to access a socket in a way forbidden by its access permissions|Access denied)';
  for (const port of [80, 1023]) {
    test(`port ${port}: the reason, then the advice naming the port; status 1`, () => {
      const result = run(port, utf8);
      assert.equal(result.status, 1);
      assert.equal(result.stdout, '');
      assert.match(result.stderr, new RegExp(`^bind/listen: ${reason}\\r\\n${escape(advice(port).join('\r\n'))}\\r\\n$`));
    });
  }

  // The reason is the system's own text in the user's language; the same words must
  // reach a pipe as UTF-8 and a console as characters.
  const languages = [
    ['Russian', 'ru_RU', /^[\p{Script=Cyrillic} ]+$/u],
    ['Japanese', 'ja_JP', /^[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}ー]+$/u],
  ];
  for (const [label, locale, script] of languages) {
    test(`the reason in ${label}, readable on a pipe and on a console`, async () => {
      const env = inLocale(locale);
      const piped = run(80, env);
      assert.equal(piped.status, 1);
      const [, reason] = /^bind\/listen: ([^\r\n]*)\r\n/.exec(piped.stderr) || [];
      assert.match(reason ?? piped.stderr, script, 'the reason on the pipe');

      const terminal = onTerminal(playerCommand(['--no-open', '--port', '80'], { input: ' </dev/null' }),
        { env: { ...env, ...restricted.env } });
      try {
        const screen = await terminal.waitFor(/^status=\d+$/m);
        const lines = screen.split('\n');
        const at = lines.indexOf(`bind/listen: ${reason}`);
        assert.ok(at >= 0, `the same reason on the console: ${JSON.stringify(screen)}`);
        assert.deepEqual(lines.slice(at + 1, at + 1 + advice(80).length), advice(80));
        assert.match(screen, /^status=1$/m);
      } finally {
        await terminal.end();
      }
    });
  }
});
