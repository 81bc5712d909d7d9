// The process groups that a test file owns (tools/lib/process-groups.mjs) end with it, and
// only those: once one of its groups has ended, the system may give that id to another
// process, one that leads a group of its own (a later test's server, another run's
// browser), and the file's end must leave that group running. Each case runs in a user
// and process id namespace of its own, where the id that the next process gets can be
// chosen (reused-ids-driver.mjs).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const driver = path.join(path.dirname(fileURLToPath(import.meta.url)), 'reused-ids-driver.mjs');
// The namespace's init is a shell, which reaps what is left to it; a process id
// namespace ends, and every process in it, once its init has ended. Root makes one
// without a user namespace, which it could not make in a chroot.
const userNamespace = process.getuid() === 0 ? [] : ['--user', '--map-root-user'];
const inNamespace = (args) => spawnSync('unshare', [...userNamespace, '--pid', '--fork', '--mount-proc',
  '/bin/sh', '-c', '"$@"; status=$?; exit $status', 'init', ...args], { encoding: 'utf8', timeout: 120_000 });
const probe = inNamespace(['/bin/sh', '-c', 'echo $(( $(cat /proc/sys/kernel/ns_last_pid) + 0 )) >/proc/sys/kernel/ns_last_pid']);
const unavailable = probe.status === 0 ? false
  : `no user and process id namespaces in which to choose an id here (unshare: ${probe.error?.message ?? probe.stderr.trim()})`;

for (const [ending, how] of [['exits', 'exit'], ['is killed by SIGKILL', 'SIGKILL']]) {
  test(`a test file that ${ending} ends its running group and what an ended leader left in its group, but no group that took the id of one of its ended groups`,
    { skip: unavailable }, () => {
      const run = inNamespace([process.execPath, driver, how]);
      const said = `status ${run.status ?? run.signal}; output ${run.stdout}; errors ${run.stderr}`;
      assert.equal(run.status, 0, said);
      const seen = JSON.parse(run.stdout.trim().split('\n').at(-1));
      assert.deepEqual(seen, { strangers: [true, true], left: false, running: false }, said);
    });
}
