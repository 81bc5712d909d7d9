// Cases shared by the native and the Windows suites. eol is how the build's console ends
// its lines ("\r\n" for a Windows program's text-mode output); checkOutput, when given,
// looks at every command line's output further.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  capture, exchange, freePort, pageResponse, run, startServer, startWithoutBanner, stopSignal,
  withServer,
} from './harness.mjs';
import { banner, exportLine, themeListing, themesLine } from './printed-texts.mjs';

// Command lines that print and end before anything listens: status, stdout, stderr.
export function describeEndingCommandLines(eol, checkOutput = () => {}) {
  const e = eol.replace(/\r/g, '\\r').replace(/\n/g, '\\n'); // eol inside a pattern
  const notEol = `[^${e}]*`;
  const help = new RegExp(`^Usage: tapeowl-bluefern22 \\[--theme NAME\\] ${notEol}${e}` +
    ` {7}\\[--screenshot FILE\\.png\\] ${notEol}\\[--version\\]${e}` +
    `${themesLine.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}${e}` +
    `List themes: tapeowl-bluefern22 --theme${e}` +
    `Self-contained: embeds the player, inherits browser codecs/drivers, no install needed\\.${e}$`);
  const cases = [
    [['--help'], 0, help, ''],
    [['--version'], 0, new RegExp(`^bluefern22 1\\.0\\.0 \\(TAPE_OWL player-340, 340/340\\)${e}$`), ''],
    [['--theme'], 0, `${themeListing}${eol}`, ''],
    [['--bogus', '--help'], 2, /^$/, `unknown option --bogus${eol}`],
    [['--theme', 'Nord'], 2, /^$/,
      `invalid theme Nord${eol}${themesLine}${eol}`],
    [['--port'], 2, /^$/, `--port needs N${eol}`],
    [['--port', '80abc'], 2, /^$/, `invalid port 80abc${eol}`],
    [['--screenshot'], 2, /^$/, `--screenshot needs FILE.png${eol}`],
  ];
  describe('command lines that end before serving', () => {
    for (const [args, status, stdout, stderr] of cases) {
      test(args.join(' '), () => {
        const result = run(args);
        assert.equal(result.status, status);
        if (typeof stdout === 'string') assert.equal(result.stdout, stdout);
        else assert.match(result.stdout, stdout);
        if (typeof stderr === 'string') assert.equal(result.stderr, stderr);
        else assert.match(result.stderr, stderr);
        checkOutput(result, args.join(' '));
      });
    }
  });
}

// An export onto a file that holds more than the capture (named relative to folder, the
// working folder of the run) leaves exactly the capture: nothing of the old file, before
// or after it.
export function testExportOverLargerFile(folder, eol) {
  test('an existing file larger than the capture is replaced by exactly the capture', () => {
    const name = 'existing.png';
    const old = Buffer.alloc(capture.length * 2 + 12345, 'x');
    writeFileSync(path.join(folder, name), old);
    const result = run(['--quiet', '--screenshot', name], { cwd: folder });
    assert.equal(result.status, 0, result.stderr);
    assert.equal(result.stdout, `${exportLine(name)}${eol}`);
    const written = readFileSync(path.join(folder, name));
    assert.equal(written.length, capture.length, 'length');
    assert.ok(written.equals(capture), 'file differs from the capture');
  });
}

// The banner names the port actually bound, and a quiet start prints nothing yet serves.

export function describeStartup(eol, moreTests = () => {}) {
  describe('start-up', () => {
    // The options of each run, and what its banner shows of them.
    const cases = [
      [[], {}],
      [['--theme', 'nord', '--fullscreen', '--geometry=800x600'], { theme: 'nord', geometry: '800x600', fullscreen: true }],
      [['--geometry='], { geometry: '' }],
    ];
    for (const [args, shown] of cases) {
      test(`banner for ${JSON.stringify(args)} names the port actually bound`, async () => {
        await withServer(['--no-open', '--port', '0', ...args], {}, async (server) => {
          assert.notEqual(server.port, 0);
          assert.equal(server.banner, banner({ ...shown, port: server.port }, eol));
          const result = await exchange(server.port, 'GET / HTTP/1.1\r\n\r\n');
          assert.ok(result.data.equals(pageResponse), 'page response');
          assert.equal(server.stderr(), '');
        });
      });
    }

    test('--quiet prints nothing and still serves', async () => {
      const port = await freePort();
      const server = await startWithoutBanner(['--quiet', '--no-open', '--port', String(port)], port);
      try {
        assert.ok(server.response.equals(pageResponse));
        assert.equal(server.output(), '');
      } finally {
        await server.stop();
      }
    });

    // What a failing test says when the server under it has ended: its signal or status
    // and what it wrote to standard error, not just a refused connection. The server is
    // ended from outside, as stop() would, but without stop(); a Windows build ends
    // itself on the Ctrl-C that Wine makes of the signal, so it has a status instead, and
    // its listening socket, which the Wine server closes a moment later, may reset.
    test('a server that ends by itself is named in the failure, with its signal or status and standard error', async () => {
      const server = await startServer();
      await new Promise((resolve) => {
        server.child.once('exit', resolve);
        server.child.kill(stopSignal);
      });
      // The body's own failure is a plain Error, so that the expected message does not
      // depend on how the Node release words assertions.
      let bodyFailure = null;
      const failure = await server.during(async () => {
        const result = await exchange(server.port, 'GET / HTTP/1.1\r\n\r\n');
        if (result.closedBy !== 'end') throw (bodyFailure = new Error(`closed by ${result.error?.code}`));
      }).then(() => null, (error) => error);
      assert.match(failure?.message ?? 'no failure',
        new RegExp('^closed by ECONN(?:REFUSED|RESET)\\nthe server \\(--no-open --port 0\\) ended by itself with ' +
          `(?:signal ${stopSignal}|status \\d+); its standard error: \\(nothing\\)$`));
      assert.equal(failure.cause, bodyFailure, 'the body\'s failure is kept as the cause');
      await server.stop();
    });

    // Connections that the player closed wait in TIME_WAIT on its port for a minute or
    // more after it has ended; a start on the same port must bind all the same.
    test('started again at once on the same port, after serving connections, binds at once', async () => {
      const port = await freePort();
      await withServer(['--no-open', '--port', String(port)], {}, async (first) => {
        assert.equal(first.port, port);
        for (let i = 0; i < 3; i += 1) {
          assert.ok((await exchange(port, 'GET / HTTP/1.1\r\n\r\n')).data.equals(pageResponse), `connection ${i}`);
        }
      });
      assert.ok(timeWaitOn(port) > 0, `no connection in TIME_WAIT on port ${port}: the restart would prove nothing`);
      await withServer(['--no-open', '--port', String(port)], {}, async (second) => {
        assert.equal(second.port, port);
        assert.ok((await exchange(port, 'GET / HTTP/1.1\r\n\r\n')).data.equals(pageResponse));
      });
    });

    moreTests();
  });
}

// How many IPv4 connections with port as their local port are in TIME_WAIT (the host's
// kernel holds them, for a Windows build under Wine too).
function timeWaitOn(port) {
  const local = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  return readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)
    .map((line) => line.trim().split(/\s+/))
    .filter((fields) => fields[1]?.endsWith(local) && fields[3] === '06').length;
}
