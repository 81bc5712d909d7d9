// The Windows executable as a process under Wine: its console text, exit statuses, the
// export, the banner, bind failures, the browser command and Ctrl-C.
//
// Run by tools/wine-tests (TAPEOWL_EXE = the .exe, TAPEOWL_EXE_PREFIX = wine).
//
// The C runtime writes standard output and standard error in text mode, so every "\n"
// the program prints reaches the pipe as "\r\n", as it does in a Windows console. The
// export file is opened in binary mode and must not change at all.
import assert from 'node:assert/strict';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync,
} from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';

import { pollUntil, spawnSyncWithin, within } from '../../tools/lib/bounded-wait.mjs';
import { ownedTemporaryFolder } from '../../tools/lib/process-groups.mjs';
import {
  capture, command, exchange, exe, pageResponse, run, startServer, tryConnect, withServer,
} from '../process/harness.mjs';
import { exportLine } from '../process/printed-texts.mjs';
import { describeEndingCommandLines, describeStartup, testExportOverLargerFile } from '../process/shared-cases.mjs';
import { privatePrefix } from './private-prefix.mjs';
import { windowsPath } from './start-probe.mjs';

// Removed when this file ends, however it ends.
const scratch = ownedTemporaryFolder('tapeowl-windows-');

// The executable's bytes with the manifest's activeCodePage element renamed, so that the
// loader ignores it and the process keeps the system's ANSI code page.
function withoutCodePageSetting(bytes) {
  const copy = Buffer.from(bytes);
  const name = Buffer.from('activeCodePage');
  let renamed = 0;
  for (let at = copy.indexOf(name); at >= 0; at = copy.indexOf(name, at + 1)) {
    copy[at + name.length - 1] = 'X'.charCodeAt(0);
    renamed += 1;
  }
  assert.equal(renamed, 2, 'the element\'s start and end tags');
  return copy;
}

// Every line break is "\r\n"; there is no bare "\n" and no doubled "\r".
function assertCrlf(text, label) {
  assert.doesNotMatch(text, /(^|[^\r])\n|\r\r/, `${label}: line breaks`);
}

describeEndingCommandLines('\r\n', (result, label) => assertCrlf(result.stdout + result.stderr, label));

describe('screenshot export', () => {
  // A name relative to the working folder, and full paths on Wine's drive Z:, which is
  // the host's root folder; the long one passes 260 characters (Wine takes such paths
  // whether or not a program says it can).
  const longFolder = path.join(scratch, ...['a', 'b', 'c'].map((letter) => letter.repeat(100)));
  mkdirSync(longFolder, { recursive: true });
  const written = [
    ['a name in the working folder', 'shot.png', path.join(scratch, 'shot.png')],
    ['a full Windows path', windowsPath(path.join(scratch, 'drive.png')), path.join(scratch, 'drive.png')],
    ['a full Windows path of more than 260 characters', windowsPath(path.join(longFolder, 'long.png')),
      path.join(longFolder, 'long.png')],
  ];
  testExportOverLargerFile(scratch, '\r\n');

  for (const [label, argument, file] of written) {
    test(`writes the embedded capture byte for byte: ${label}`, () => {
      const result = run(['--theme=dracula', '--quiet', '--screenshot', argument], { cwd: scratch });
      assert.equal(result.status, 0, result.stderr);
      assert.equal(result.stdout, `${exportLine(argument, 'dracula')}\r\n`);
      assert.equal(result.stderr, '');
      assert.ok(readFileSync(file).equals(capture), 'file differs from the capture');
    });
  }

  // Names outside every Western code page. The manifest makes UTF-8 the process's code
  // page, which Wine honours; the copy without that setting shows that the command line
  // and the file name still arrive whole where a system ignores it.
  const exeWithoutCodePage = path.join(scratch, 'no-code-page.exe');
  writeFileSync(exeWithoutCodePage, withoutCodePageSetting(readFileSync(exe)));
  chmodSync(exeWithoutCodePage, 0o755);
  const languages = [
    ['Cyrillic', 'Снимки', 'кадр.png', (folder, name) => `${folder}\\${name}`],
    ['Japanese', '写真', '画面.png', (folder, name) => `${folder}\\${name}`],
    ['Cyrillic, as a full Windows path', 'Экспорт', 'снимок экрана.png',
      (folder, name) => `Z:${path.join(scratch, folder, name).replaceAll('/', '\\')}`],
  ];
  for (const [which, file] of [['as built', exe], ['without the code-page setting', exeWithoutCodePage]]) {
    for (const [label, folderName, name, argumentOf] of languages) {
      test(`a folder and file named in ${label}, ${which}: the capture, and the name as given`, () => {
        const folder = path.basename(mkdtempSync(path.join(scratch, `${folderName}-`)));
        const argument = argumentOf(folder, name);
        const result = run(['--screenshot', argument], { cwd: scratch, executable: file });
        assert.equal(result.status, 0, result.stderr);
        assert.equal(result.stdout, `${exportLine(argument)}\r\n`);
        assert.equal(result.stderr, '');
        assert.ok(readFileSync(path.join(scratch, folder, name)).equals(capture), 'file differs from the capture');
      });
    }
  }

  test('a missing folder: status 1, the C runtime\'s reason, no file', () => {
    const result = run(['--screenshot', 'missing\\shot.png'], { cwd: scratch });
    assert.deepEqual(result, { status: 1, stdout: '', stderr: 'screenshot: No such file or directory\r\n' });
    assert.equal(existsSync(path.join(scratch, 'missing')), false);
  });

  test('a folder in place of the file: status 1, and the folder stays', () => {
    mkdirSync(path.join(scratch, 'folder.png'));
    const result = run(['--screenshot=folder.png'], { cwd: scratch });
    assert.deepEqual(result, { status: 1, stdout: '', stderr: 'screenshot: Permission denied\r\n' });
    assert.ok(existsSync(path.join(scratch, 'folder.png')));
  });

  // A write that fails once the file is made, as on a full disk: Linux's limit on the size
  // of a file, which Wine's process keeps, stands in for one (its signal ignored, so that
  // the write fails instead). The part that was written is removed.
  test('a write that fails part way: status 1, "screenshot: " and a reason, no part of the file left', () => {
    const [file, argv] = command(['--screenshot', 'partial.png']);
    const result = spawnSyncWithin('an export beyond the file size limit', 60_000, '/bin/sh',
      ['-c', 'trap "" XFSZ; ulimit -f 64; exec "$0" "$@"', file, ...argv], { cwd: scratch });
    assert.equal(result.status, 1, `${result.stdout}${result.stderr}`);
    assert.equal(result.stdout.toString(), '');
    assert.match(result.stderr.toString(), /^screenshot: \S[^\r\n]*\r\n$/);
    assert.equal(existsSync(path.join(scratch, 'partial.png')), false);
  });
});

describeStartup('\r\n');

describe('a port that is taken', () => {
  // The reason is Windows Sockets' own, for WSAEADDRINUSE (10048), never the C runtime's
  // errno text. Windows has a message for the code; Wine's message table has none, and
  // the launcher then names the code itself. Advice follows that names the port and
  // the likeliest holder, and the way out. The launcher sets no address-reuse option
  // on Windows, and a second listener is still refused. (A restart while connections
  // wait in TIME_WAIT: the start-up cases shared with the native suite.)
  const addressInUse = (port) => new RegExp('^bind/listen: (?:Only one usage of each socket address ' +
    '\\(protocol/network address/port\\) is normally permitted|socket error 10048)\r\n' +
    `Port ${port} is already in use, perhaps by the player itself, still running in another window\\.\r\n` +
    'Try --port 0, which lets the system choose a free port\\.\r\n$');

  const holders = [
    ['by another instance', async () => {
      const server = await startServer();
      return { port: server.port, release: () => server.stop() };
    }],
    ['by a program of the host', () => new Promise((resolve) => {
      const server = net.createServer().listen(0, '127.0.0.1', () => {
        resolve({ port: server.address().port, release: () => new Promise((done) => server.close(done)) });
      });
    })],
  ];
  for (const [label, hold] of holders) {
    test(`${label}: the socket layer's reason, status 1, no banner`, async () => {
      const holder = await hold();
      try {
        const result = run(['--no-open', '--port', String(holder.port)]);
        assert.equal(result.status, 1);
        assert.equal(result.stdout, '');
        assert.match(result.stderr, addressInUse(holder.port));
      } finally {
        await holder.release();
      }
    });
  }
});

describe('opening the browser', () => {
  // The launcher runs start "" "URL" through the system folder's command interpreter,
  // with /d (no AutoRun commands), and waits for it at most 3 s. Under Wine, start
  // hands the address to winebrowser, which passes it on to the host's xdg-open: here a
  // stand-in that records its arguments and then lingers, as a browser would.
  test('start receives the whole address, & and all, and serving goes on', async () => {
    const bin = path.join(scratch, 'bin');
    const record = path.join(scratch, 'opened.txt');
    mkdirSync(bin, { recursive: true });
    writeFileSync(path.join(bin, 'xdg-open'),
      `#!/bin/sh\nprintf '%s\\n' "$@" > '${record}.tmp' && mv '${record}.tmp' '${record}'\nexec sleep 5\n`);
    chmodSync(path.join(bin, 'xdg-open'), 0o755);
    const env = { ...process.env, PATH: `${bin}:${process.env.PATH}` };
    await withServer(['--port', '0', '--theme=toy', '--fullscreen'], { env }, async (server) => {
      const opened = await pollUntil('the stand-in browser\'s record', 15_000,
        () => (existsSync(record) ? readFileSync(record, 'utf8') : null), { output: () => ({ stderr: server.stderr() }) });
      assert.equal(opened, `http://127.0.0.1:${server.port}/?theme=toy&fullscreen\n`);
      const result = await exchange(server.port, 'GET / HTTP/1.1\r\n\r\n');
      assert.ok(result.data.equals(pageResponse), 'serves while the browser runs');
      assert.equal(server.stderr(), '');
    });
  });

  // Where the command prompt is disabled by policy, cmd.exe prints a notice and waits for
  // a key. Here a stand-in that never returns takes its place, in a private prefix; Wine
  // loads that file rather than its own interpreter only when told to (cmd.exe=n).
  //
  // The interpreter, and the browser it starts, may outlive the player by hours: a socket
  // of the player's in them would keep its port taken, and its job would hold them to
  // its limits. The stand-in compares the handles it was started with against the
  // player's.
  test('a command interpreter that never returns holds serving back for its wait of 3 s and no longer, receives the whole command, and shares nothing of the player\'s but its standard handles', async (t) => {
    const record = path.join(scratch, 'interpreter.txt');
    const handles = path.join(scratch, 'interpreter-handles.txt');
    const standIn = path.join(path.dirname(exe), 'cmd-stand-in.exe');
    const prefix = privatePrefix(path.join(scratch, 'stand-in-prefix'), {
      prepare(folder) {
        const interpreter = path.join(folder, 'drive_c', 'windows', 'system32', 'cmd.exe');
        rmSync(interpreter); // a hard link to the run's own prefix
        copyFileSync(standIn, interpreter);
      },
    });
    t.after(() => prefix.stop());
    const env = {
      ...process.env, ...prefix.env,
      WINEDLLOVERRIDES: `${process.env.WINEDLLOVERRIDES || ''};cmd.exe=n`,
      TAPEOWL_STAND_IN_RECORD: windowsPath(record),
      TAPEOWL_STAND_IN_HANDLES: windowsPath(handles),
    };
    await withServer(['--port', '0', '--theme=toy', '--fullscreen'], { env }, async (server) => {
      const asked = Date.now();
      const result = await exchange(server.port, 'GET / HTTP/1.1\r\n\r\n', { timeoutMs: 4000 });
      const answeredMs = Date.now() - asked;
      assert.ok(result.data.equals(pageResponse), `the page within 4 s of the banner (${result.data.length} bytes)`);
      // Held back: the wait for the interpreter, 3 s from just after the banner, comes
      // first, however soon the request does.
      assert.ok(answeredMs >= 1000, `answered ${answeredMs} ms after the banner, before the interpreter's wait was over`);
      await pollUntil('the stand-in interpreter\'s record', 15_000, () => existsSync(record),
        { output: () => ({ stderr: server.stderr() }) });
      assert.equal(readFileSync(record, 'utf8'),
        `"C:\\windows\\system32\\cmd.exe" /d /c start "" "http://127.0.0.1:${server.port}/?theme=toy&fullscreen"`);
      // Written before the command line's record: what the stand-in shares with the
      // player. Its standard handles are the player's console streams, where the
      // interpreter's notice is to be read; an unnamed object shared otherwise came by
      // inheritance.
      assert.ok(existsSync(handles), 'the stand-in could not compare its handles with the player\'s');
      const listing = readFileSync(handles, 'utf8');
      t.diagnostic(`shared with the player: ${listing.trim().replaceAll('\n', '; ')}`);
      const inherited = listing.split('\n').filter((line) => / unnamed other$/.test(line));
      assert.deepEqual(inherited, [], 'objects of the player\'s that the interpreter was handed');
      assert.match(listing, /^shared \d+ \S+ \S+ standard$/m, 'its standard handles are the player\'s');
      assert.match(listing, /^in-job 0$/m, 'outside any job');
    });
  });
});

describe('Ctrl-C', () => {
  // Wine delivers the terminal's interrupt to the program as a Ctrl-C event; the launcher
  // leaves it to the system's default handler, which ends the process.
  test('ends the server and frees its port', async () => {
    const server = await startServer();
    const ended = new Promise((resolve) => server.child.once('exit', resolve));
    server.child.kill('SIGINT');
    await within('the server\'s end after Ctrl-C', 10_000, ended, {
      output: () => ({ stderr: server.stderr() }),
      onExpiry: () => server.child.kill('SIGKILL'),
    });
    assert.equal(server.child.signalCode, null, 'ended by itself, not by a signal');
    // Under Wine the listening socket belongs to the Wine server, which closes a
    // process's handles when it has seen the process end, a moment after the exit is
    // reported here; on a busy machine that moment can be long enough for a connection.
    let state;
    await pollUntil(`port ${server.port} to refuse connections after the exit`, 5_000, async () => {
      state = await tryConnect(server.port, '127.0.0.1');
      return state !== 'connected';
    }, { output: () => ({ stderr: server.stderr() }) });
    assert.equal(state, 'refused');
  });
});
