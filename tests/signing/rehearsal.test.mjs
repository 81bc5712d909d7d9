// tools/rehearse-signing, as a maintainer runs it: the settings it prints work as printed
// (the token lists its key with the p11tool command shown, the time-stamping authority
// answers, the configure takes the signing options), and it removes what it made when
// stopped, or keeps it and says how to remove it.
//
// Run by tools/wine-tests with the signing tests; the signing itself is tested by
// signing.test.mjs, on the same set-up's code (tools/signing/rehearsal.mjs).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { ownedTemporaryFolder, spawnInGroup } from '../../tools/lib/process-groups.mjs';
import { root } from '../release/project.mjs';

const tool = path.join(root, 'tools', 'rehearse-signing');
// Removed when this file ends, however it ends.
const scratch = ownedTemporaryFolder('tapeowl-rehearsal-test-');

// Starts the tool; resolves, once it serves, to { child, output, folder, ended } with
// ended a promise of its exit's { code, signal }.
function startRehearsal(...args) {
  const child = spawnInGroup(tool, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return new Promise((resolve, reject) => {
    child.stderr.on('data', (chunk) => { output += chunk; });
    child.stdout.on('data', (chunk) => {
      output += chunk;
      if (/^Serving time stamps until Ctrl-C.*\n/m.test(output)) {
        resolve({ child, output, folder: /^A throw-away signing set-up in (\S+):$/m.exec(output)[1], ended });
      }
    });
    ended.then(({ code }) => reject(new Error(`rehearse-signing ended (${code}) before serving: ${output}`)));
  });
}

// Runs the printed exports, then command, in a shell at the top of the checkout.
function shell(output, command) {
  const exports = output.split('\n').filter((line) => /^ {2}export \w+=/.test(line)).join('\n');
  const result = spawnSync('sh', ['-c', `${exports}\n${command}`], { cwd: root, encoding: 'utf8', timeout: 120_000 });
  return { status: result.status, output: `${result.stdout}${result.stderr}` };
}

describe('tools/rehearse-signing', () => {
  test('--help says what it makes and what it needs; a wrong option is a usage error', () => {
    const help = spawnSync(tool, ['--help'], { encoding: 'utf8' });
    assert.equal(help.status, 0, help.stderr);
    assert.match(help.stdout, /^usage: tools\/rehearse-signing \[--keep\] \[--help\]$/m);
    assert.match(help.stdout.replace(/\s+/g, ' '), /SoftHSM2 token holding the code-signing key, and a time-stamping authority on 127\.0\.0\.1/);
    const wrong = spawnSync(tool, ['--no-such-option'], { encoding: 'utf8' });
    assert.equal(wrong.status, 2);
    assert.match(wrong.stderr, /^usage: /m);
  });

  test('its printed settings work as printed, and Ctrl-C removes everything it made', async () => {
    const { child, output, folder, ended } = await startRehearsal();
    try {
      for (const file of ['pki/ca.pem', 'pki/code.p12', 'pki/chain.pem', 'softhsm2.conf']) {
        assert.ok(existsSync(path.join(folder, file)), file);
      }
      // The token's keys, with the command the guide gives.
      const p11tool = output.split('\n').find((line) => /^ {2}GNUTLS_PIN=.* p11tool /.test(line));
      assert.ok(p11tool, output);
      const listed = shell(output, p11tool);
      assert.equal(listed.status, 0, listed.output);
      assert.match(listed.output, /^\s*Type: Private key \(RSA-2048\)$/m);
      assert.match(listed.output, /^\s*Label: signing$/m);
      // The time-stamping authority answers a query for a digest.
      const url = /^ {2}time stamps +(http:\/\/127\.0\.0\.1:\d+\/)$/m.exec(output)[1];
      const query = spawnSync('openssl', ['ts', '-query', '-digest', 'ab'.repeat(32), '-sha256', '-cert']);
      assert.equal(query.status, 0, String(query.stderr));
      const answer = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/timestamp-query' }, body: query.stdout });
      assert.equal(answer.status, 200);
      const reply = path.join(scratch, 'reply.tsr');
      writeFileSync(reply, Buffer.from(await answer.arrayBuffer()));
      const read = spawnSync('openssl', ['ts', '-reply', '-in', reply, '-text'], { encoding: 'utf8' });
      assert.match(read.stdout, /^Status: Granted\.$/m, read.stderr);
      // Each printed configure (the lines before its build's), into a build folder of
      // the test's: the configure says how it signs.
      const configures = output.split('\n\n').filter((block) => block.startsWith('  cmake --toolchain'));
      assert.equal(configures.length, 2, output);
      for (const [n, block] of configures.entries()) {
        const lines = block.split('\n');
        assert.match(lines.at(-1), /^ {2}cmake --build build-signed /);
        const command = lines.slice(0, -1).join('\n').replace(' -B build-signed ', ` -B ${path.join(scratch, `build-${n}`)} `);
        const configured = shell(output, `${command} -DTAPEOWL_TESTS=OFF`);
        assert.equal(configured.status, 0, configured.output);
        assert.match(configured.output, /^-- Signing: the Windows executable with the (key file \S+code\.p12|key pkcs11:token=tapeowl-rehearsal;object=signing;type=private), time-stamped by http:\/\/127\.0\.0\.1:\d+\/$/m);
      }
    } finally {
      child.kill('SIGINT');
    }
    const { signal } = await ended;
    assert.equal(signal, 'SIGINT');
    assert.ok(!existsSync(folder), `${folder} is left`);
  });

  test('--keep leaves the folder, saying how to remove it', async () => {
    const { child, output, folder, ended } = await startRehearsal('--keep');
    child.kill('SIGINT');
    await ended;
    try {
      assert.ok(existsSync(path.join(folder, 'pki', 'ca.pem')));
      assert.ok(output.includes(`Remove it with: rm -rf ${folder}\n`), output);
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });
});
