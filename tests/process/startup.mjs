// Start-up cases shared by the native and the Windows suites: the banner names the port
// actually bound, and a quiet start prints nothing yet serves. eol is how the build's
// console ends its lines ("\r\n" for a Windows program's text-mode output).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { exchange, freePort, pageResponse, startServer, startWithoutBanner } from './harness.mjs';

export function describeStartup(eol, moreTests = () => {}) {
  describe('start-up', () => {
    const url = (port, rest = 'github-dark') => `http://127.0.0.1:${port}/?theme=${rest}`;
    const banner = (line) => `Bluefern Reels 22 Player ${line}${eol}(Ctrl-C to stop)${eol}`;
    const cases = [
      [[], (p) => banner(`theme=github-dark geometry=1600x1100 fullscreen=0 ${url(p)}`)],
      [['--theme', 'nord', '--fullscreen', '--geometry=800x600'],
        (p) => banner(`theme=nord geometry=800x600 fullscreen=1 ${url(p, 'nord&fullscreen')}`)],
      [['--geometry='], (p) => banner(`theme=github-dark geometry= fullscreen=0 ${url(p)}`)],
    ];
    for (const [args, expected] of cases) {
      test(`banner for ${JSON.stringify(args)} names the port actually bound`, async () => {
        const server = await startServer(['--no-open', '--port', '0', ...args]);
        try {
          assert.notEqual(server.port, 0);
          assert.equal(server.banner, expected(server.port));
          const result = await exchange(server.port, 'GET / HTTP/1.1\r\n\r\n');
          assert.ok(result.data.equals(pageResponse), 'page response');
          assert.equal(server.stderr(), '');
        } finally {
          await server.stop();
        }
      });
    }

    test('--quiet prints nothing and still serves', async () => {
      const port = await freePort();
      const server = await startWithoutBanner(['--quiet', '--no-open', '--port', String(port)], port);
      try {
        assert.ok(server.response.equals(pageResponse));
        assert.equal(server.output(), '');
      } finally {
        server.child.kill('SIGTERM');
      }
    });

    moreTests();
  });
}
