// The player on Debian's own kernels, each booted under qemu-system (plain emulation)
// with an initramfs of busybox, the static player, its probe and the sandbox's unit
// tests, all for the kernel's processor. In each guest the player must serve the page
// and the capture whole, several times, with no new privileges and its call filter in
// force, end at SIGINT by that signal and say nothing; and the sandbox's tests must pass
// there, on that kernel's Landlock version, so that each processor's call list meets a
// real kernel of its own.
//
//   TAPEOWL_KERNEL_BUILDS   the build folders by processor (default
//                           "amd64=build,arm64=build-aarch64"), each configured with
//                           -DTAPEOWL_KERNEL_TESTS=ON
//   TAPEOWL_KERNELS         a pattern of the kernels' names to boot (default: all)
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { within } from '../../tools/lib/bounded-wait.mjs';
import { ownedTemporaryFolder, spawnInGroup } from '../../tools/lib/process-groups.mjs';
import { fetchKernel, kernels, onDebian } from './debian-kernels.mjs';
import { initramfs } from './initramfs.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const builds = Object.fromEntries((process.env.TAPEOWL_KERNEL_BUILDS || 'amd64=build,arm64=build-aarch64')
  .split(',').map((pair) => pair.split('=')).map(([arch, folder]) => [arch, path.resolve(root, folder)]));
const chosen = new RegExp(process.env.TAPEOWL_KERNELS || '.', 'i');

// How each processor's guest is booted: the emulator, its machine and the console.
const machines = {
  amd64: { qemu: 'qemu-system-x86_64', args: ['-machine', 'q35'], console: 'ttyS0' },
  arm64: { qemu: 'qemu-system-aarch64', args: ['-machine', 'virt', '-cpu', 'cortex-a57'], console: 'ttyAMA0' },
};
const bootBoundMs = 150_000;

// FNV-1a, 64 bits, as the probe computes it of what it received.
function fnv1a(bytes) {
  let hash = 0xcbf29ce484222325n;
  for (const byte of bytes) hash = BigInt.asUintN(64, (hash ^ BigInt(byte)) * 0x100000001b3n);
  return hash.toString(16).padStart(16, '0');
}
const served = {
  page: readFileSync(path.join(root, 'assets/index.html')),
  capture: readFileSync(path.join(root, 'assets/screenshot.png')),
};

// The initramfs of a processor: busybox and the commands the init script runs through
// it, the console's node, and the build's static executables.
function guestFiles(arch, busybox) {
  const build = builds[arch];
  const file = (name) => readFileSync(name);
  const commands = ['sh', 'mount', 'ip', 'uname', 'sed', 'poweroff', 'true'];
  return initramfs([
    ...['bin', 'dev', 'proc', 'sys', 'tmp'].map((folder) => ({ path: folder, folder: true })),
    { path: 'dev/console', device: [5, 1] },
    { path: 'init', data: file(path.join(root, 'tests/kernels/init')) },
    { path: 'bin/busybox', data: file(busybox) },
    ...commands.map((name) => ({ path: `bin/${name}`, link: 'busybox' })),
    { path: 'bin/tapeowl-bluefern22', data: file(path.join(build, 'tapeowl-bluefern22')) },
    { path: 'bin/guest-probe', data: file(path.join(build, 'kernels/guest-probe')) },
    { path: 'bin/sandbox-tests', data: file(path.join(build, 'kernels/sandbox-tests')) },
  ]);
}

// Boots a kernel with an initramfs and gives what its console printed, once the guest
// has powered off (bounded: a guest that hangs is ended and its console shown).
async function boot({ arch, append = '' }, image, initrd) {
  const machine = machines[arch];
  const child = spawnInGroup(machine.qemu, [
    ...machine.args, '-m', '512', '-smp', '1', '-accel', 'tcg', '-nodefaults', '-display', 'none',
    '-no-reboot', '-serial', 'stdio', '-kernel', image, '-initrd', initrd,
    '-append', `console=${machine.console} panic=-1 loglevel=1 ${append}`.trim(),
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (data) => { output += data; });
  child.stderr.on('data', (data) => { output += data; });
  const ended = new Promise((resolve) => child.once('close', resolve));
  await within(`the guest's run to its power-off`, bootBoundMs, ended,
    { output: () => output, onExpiry: () => child.kill('SIGKILL') });
  return output.replace(/\r/g, '');
}

// The probe's findings ("probe: NAME VALUE..."), each name with its values in order.
function findings(output) {
  const found = {};
  for (const [, name, value] of output.matchAll(/^probe: (\S+) ?(.*)$/gm)) (found[name] ??= []).push(value);
  return found;
}

const scratch = ownedTemporaryFolder('tapeowl-kernels-');

const rows = kernels.filter((row) => chosen.test(row.name));
const notDebian = !onDebian() && 'the kernels come from the Debian archive, which this machine\'s apt does not read';
const initrds = {};
const images = {};
before(() => {
  if (notDebian) return;
  for (const row of rows) images[row.name] = fetchKernel(row);
  for (const row of rows) {
    if (initrds[row.arch]) continue;
    initrds[row.arch] = path.join(scratch, `${row.arch}.cpio`);
    writeFileSync(initrds[row.arch], guestFiles(row.arch, images[row.name].busybox));
  }
});

describe('the player on Debian\'s kernels', { concurrency: true }, () => {
  for (const row of rows) {
    test(row.name, { skip: notDebian }, async (t) => {
      const { image, version } = images[row.name];
      const output = await boot(row, image, initrds[row.arch]);
      const found = findings(output);
      assert.match(output, /^guest: done$/m, `the guest ran to its end:\n${output}`);
      const landlock = found.landlock?.[0];
      t.diagnostic(`${version}: Landlock ${landlock}, NoNewPrivs ${found.NoNewPrivs}, Seccomp ${found.Seccomp}`);

      if (row.landlock === 0) {
        assert.match(landlock, /^refused /, 'Landlock is left out of this boot');
      } else if (row.atLeast) {
        assert.ok(Number(landlock) >= row.landlock, `Landlock version ${landlock}, at least ${row.landlock}`);
      } else {
        assert.equal(landlock, String(row.landlock), 'the Landlock version of this kernel');
      }
      for (const name of ['page', 'capture']) {
        const expected = `200 ${served[name].length} ${served[name].length} ${fnv1a(served[name])}`;
        assert.deepEqual(found[name], [expected, expected, expected], `the ${name} whole, three times`);
      }
      assert.deepEqual({ NoNewPrivs: found.NoNewPrivs, Seccomp: found.Seccomp },
        { NoNewPrivs: ['1'], Seccomp: ['2'] }, 'while serving');
      assert.deepEqual({ ended: found.ended, stderr: found.stderr }, { ended: ['signal 2'], stderr: ['0 '] },
        'ended by SIGINT, having said nothing');

      const sandbox = output.split('\n').filter((line) => line.startsWith('sandbox: ')).map((line) => line.slice(9));
      const failed = sandbox.filter((line) => /^\[  FAILED  \] \S+\.\S+ \(/.test(line));
      assert.deepEqual(failed, [], `the sandbox's tests on this kernel:\n${sandbox.join('\n')}`);
      assert.ok(sandbox.some((line) => /^\[  PASSED  \] \d+ tests?\.$/.test(line)),
        `the sandbox's tests ran to their end:\n${sandbox.join('\n')}`);
      const skipped = sandbox.filter((line) => /^\[  SKIPPED \] Sandbox\.\S+ \(/.test(line));
      if (row.landlock > 0) assert.deepEqual(skipped, [], 'no sandbox test skipped on a kernel with Landlock');
      const passed = sandbox.map((line) => /^\[  PASSED  \] (\d+) tests?\.$/.exec(line)?.[1]).find(Boolean);
      t.diagnostic(`the sandbox's tests: ${passed} passed, ${skipped.length} skipped`);
    });
  }
});
