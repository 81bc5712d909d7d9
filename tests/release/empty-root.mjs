// The static executable alone in an empty root: no loader, no C library, no /dev, no
// /proc, no browser opener. It must still print its version and serve the page and the
// capture byte for byte over loopback, and the opener it cannot find must fail without
// a word. An executable for another processor is joined there by its emulator, a
// static program too (qemu-user's), which runs it; the root then holds the two files.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import { captureResponse, exchange, pageResponse, withServer } from '../process/harness.mjs';
import { packageName, processorOf, runCommand, versionPattern } from './project.mjs';

// How to chroot here: as root, directly; otherwise as root of a user namespace of our
// own (unshare -r), where the system allows that. { prefix } or { reason } it cannot.
function chrootPrefix() {
  if (process.getuid() === 0) return { prefix: ['chroot'] };
  const probe = spawnSync('unshare', ['-r', 'chroot', '/', 'true'], { encoding: 'utf8' });
  if (probe.status === 0) return { prefix: ['unshare', '-r', 'chroot'] };
  return {
    reason: 'chroot needs root, and this user cannot make a user namespace with unshare -r: ' +
      (probe.error?.message || probe.stderr.trim() || `status ${probe.status}`),
  };
}

// executable() names the static executable once the suite runs (it is built in a
// before hook); emulator, the full path of the emulator that runs it, if any.
export function describeEmptyRoot(label, executable, { emulator } = {}) {
  describe(`${label}: alone in an empty root`, () => {
    const how = chrootPrefix();
    let root = null;
    const setUp = (t) => {
      if (how.reason) {
        t.skip(how.reason);
        return null;
      }
      if (!emulator && processorOf(executable()).node !== process.arch) {
        t.skip(`built for ${processorOf(executable()).system}, and this machine is ${process.arch}`);
        return null;
      }
      const files = emulator ? [path.basename(emulator), packageName] : [packageName];
      if (!root) {
        root = mkdtempSync(path.join(os.tmpdir(), 'tapeowl-empty-root-'));
        copyFileSync(executable(), path.join(root, packageName));
        if (emulator) copyFileSync(emulator, path.join(root, files[0]));
      }
      assert.deepEqual(readdirSync(root).sort(), [...files].sort(), 'nothing but the executable and its emulator');
      return [...how.prefix, root, ...files.map((file) => `/${file}`)];
    };
    after(() => root && rmSync(root, { recursive: true, force: true }));

    test('prints its version', (t) => {
      const command = setUp(t);
      if (!command) return;
      const ran = runCommand(command[0], [...command.slice(1), '--version']);
      assert.equal(ran.status, 0, ran.output);
      assert.match(ran.output, new RegExp(`^bluefern22 ${versionPattern} .*\n$`));
    });

    test('serves the page and the capture, and its missing browser opener says nothing', async (t) => {
      const command = setUp(t);
      if (!command) return;
      // Without --no-open: the opener is looked for, not found, and serving goes on.
      // The chroot command execs the player, so the process started is the player.
      const [chroot, ...chrootArgs] = command;
      await withServer([...chrootArgs, '--port', '0'], { executable: chroot }, async (server) => {
        const requests = [['GET / HTTP/1.1\r\nHost: x\r\n\r\n', pageResponse],
          ['GET /screenshot.png HTTP/1.1\r\nHost: x\r\n\r\n', captureResponse]];
        for (const [request, expected] of requests) {
          const { data } = await exchange(server.port, request);
          assert.ok(data.equals(expected), `${request.split('\r\n')[0]}: ${data.length} bytes, ` +
            `expected ${expected.length}`);
        }
        assert.equal(server.stderr(), '');
      });
    });
  });
}
