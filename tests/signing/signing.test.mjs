// Signing the Windows release: with a key in a PKCS#12 file and with a key on a SoftHSM2
// token, each time-stamped by a time-stamping authority on 127.0.0.1, with a throw-away
// certificate authority made here (by tools/signing/rehearsal.mjs, the code of
// tools/rehearse-signing); the README.txt of the signed ZIP; what
// tools/verify-windows-release says of the result and of the unsigned build;
// the signed executable under Wine; and each bad input stopping the build with its one
// line and leaving nothing behind. The password never shows: not in any output, not on
// any command line, not in the build folder.
//
// Run by tools/wine-tests (TAPEOWL_EXE_PREFIX = wine, in the run's prefix). One build
// folder serves every case: it is configured again with other settings, which only
// links and signs again.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import {
  mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync,
} from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { ownedTemporaryFolder, spawnInGroup } from '../../tools/lib/process-groups.mjs';
import {
  makePki, makeToken, newPassword, softhsmModule, startTimeStamps as startTimeStampAuthority,
} from '../../tools/signing/rehearsal.mjs';
import { exchange, pageResponse, run, withServer } from '../process/harness.mjs';
import {
  checkoutRevision, packageName, root, unpack, version, versionPattern,
} from '../release/project.mjs';

// Removed when this file ends, however it ends.
const scratch = ownedTemporaryFolder('tapeowl-signing-');
const pki = path.join(scratch, 'pki');
const build = path.join(scratch, 'build');
const exe = path.join(build, `${packageName}.exe`);
const zip = path.join(build, `${packageName}-${version}-win64.zip`);
// The secret of the key file and of the token alike: it must show nowhere.
const password = newPassword();
let tokenKey;
const allOutput = [];

// Runs a command to its end without blocking the test's event loop: { status, output },
// its output kept for the check that the password shows nowhere. onRunning(child) is
// called while it runs.
function runCommand(file, args, { env = {}, onRunning } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawnInGroup(file, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    child.on('error', reject);
    const watching = onRunning ? onRunning(child) : Promise.resolve();
    child.on('close', async (status) => {
      allOutput.push(output);
      await watching;
      resolve({ status, output });
    });
  });
}

// The throw-away authority and its certificates, the token and the time-stamping
// authority: those of tools/rehearse-signing, made by the same code.
const softhsmConf = path.join(scratch, 'softhsm2.conf');
const servers = [];
after(() => { for (const server of servers) server.kill('SIGKILL'); });
async function startTimeStamps(silent) {
  const { url, child } = await startTimeStampAuthority(pki, { silent });
  servers.push(child);
  return url;
}

// Every signing setting, so that each configure sets them all: those not given are
// cleared.
const noSigning = {
  TAPEOWL_SIGN_PKCS12: '', TAPEOWL_SIGN_PKCS11_MODULE: '', TAPEOWL_SIGN_PKCS11_KEY: '', TAPEOWL_SIGN_CERTS: '',
  TAPEOWL_SIGN_TIMESTAMP_URL: '', TAPEOWL_SIGN_NO_TIMESTAMP: 'OFF', TAPEOWL_SIGN_WAIT: '60',
};
const configureWith = (settings) => runCommand('cmake', ['--toolchain', path.join(root, 'cmake', 'mingw-w64-x86_64.cmake'),
  '-S', root, '-B', build, '-DTAPEOWL_TESTS=OFF',
  ...Object.entries({ ...noSigning, ...settings }).map(([name, value]) => `-D${name}=${value}`)]);
async function configure(settings) {
  const result = await configureWith(settings);
  assert.equal(result.status, 0, result.output);
  return result.output;
}
const buildPackage = (env = {}, onRunning) => runCommand('cmake',
  ['--build', build, '-j', String(os.availableParallelism()), '--target', 'package'],
  { env: { TAPEOWL_SIGN_PASSWORD: password, SOFTHSM2_CONF: softhsmConf, ...env }, onRunning });

const verifyTool = (...args) => runCommand(path.join(root, 'tools', 'verify-windows-release'), args);

// A PE file with its signature taken out by hand: the checksum and the security
// directory entry zeroed, the certificate table cut off. Two signings of one
// executable give the same bytes here when they differ only in the signature.
function outsideSignature(bytes) {
  const copy = Buffer.from(bytes);
  const optional = copy.readUInt32LE(0x3c) + 24;
  assert.equal(copy.readUInt16LE(optional), 0x20b, 'a PE32+ optional header');
  const security = optional + 112 + 4 * 8;
  const table = copy.readUInt32LE(security);
  assert.ok(table > 0 && copy.readUInt32LE(security + 4) > 0, 'a certificate table');
  copy.fill(0, optional + 64, optional + 68);
  copy.fill(0, security, security + 8);
  return copy.subarray(0, table);
}

describe('signing the Windows release', () => {
  let timeStamps;
  let silentTimeStamps;
  const signed = {};
  let unsigned;
  let unsignedZip;
  let firstConfigure;
  before(async () => {
    makePki(pki, password);
    ({ key: tokenKey } = makeToken(scratch, pki, password, 'tapeowl-test'));
    [timeStamps, silentTimeStamps] = await Promise.all([startTimeStamps(false), startTimeStamps(true)]);
    // Unsigned first, then with each key source: each time only the link and the
    // signing run again.
    await configure({});
    const plain = await buildPackage();
    assert.equal(plain.status, 0, plain.output);
    unsigned = readFileSync(exe);
    unsignedZip = readFileSync(zip);
    firstConfigure = await configure({ TAPEOWL_SIGN_PKCS12: path.join(pki, 'code.p12'), TAPEOWL_SIGN_TIMESTAMP_URL: timeStamps });
    const fromFile = await buildPackage();
    assert.equal(fromFile.status, 0, fromFile.output);
    signed.file = { exe: readFileSync(exe), zip: readFileSync(zip), sha256: readFileSync(`${zip}.sha256`, 'utf8'), output: fromFile.output };
    await configure({
      TAPEOWL_SIGN_PKCS11_MODULE: softhsmModule, TAPEOWL_SIGN_PKCS11_KEY: tokenKey,
      TAPEOWL_SIGN_CERTS: path.join(pki, 'chain.pem'), TAPEOWL_SIGN_TIMESTAMP_URL: timeStamps,
    });
    const fromToken = await buildPackage();
    assert.equal(fromToken.status, 0, fromToken.output);
    signed.token = { exe: readFileSync(exe), zip: readFileSync(zip), output: fromToken.output };
    writeFileSync(path.join(scratch, 'token-signed.exe'), signed.token.exe);
  });

  test('the configure and the build each say in one line how the executable is signed', () => {
    assert.match(firstConfigure, /^-- Signing: the Windows executable with the key file \S+code\.p12, time-stamped by http:\/\/127\.0\.0\.1:\d+\/$/m);
    for (const { output } of Object.values(signed)) {
      assert.match(output, /^-- Signed \S+\.exe for CN = Bluefern Test Signer, time-stamped by http:\/\/127\.0\.0\.1:\d+\/$/m);
    }
  });

  test('the ZIP and its checksum carry the signed executable', () => {
    const folder = path.join(scratch, 'unpacked');
    mkdirSync(folder);
    writeFileSync(path.join(scratch, 'file-signed.zip'), signed.file.zip);
    unpack(path.join(scratch, 'file-signed.zip'), folder);
    const packaged = readFileSync(path.join(folder, `${packageName}-${version}-win64`, `${packageName}.exe`));
    assert.ok(packaged.equals(signed.file.exe), 'the packaged executable is the signed one');
    assert.equal(signed.file.sha256.split(/\s+/)[0], createHash('sha256').update(signed.file.zip).digest('hex'));
  });

  // README.txt's paragraph on the first start: in the signed ZIPs it names the signer
  // and how to check the signature, in the unsigned one it says what Windows says of an
  // unsigned file; the rest is the same in all three.
  test('README.txt: the signed ZIPs name the signer and how to check it, the unsigned one says it is not signed', () => {
    const readme = (bytes, name) => {
      const folder = path.join(scratch, `readme-${name}`);
      mkdirSync(folder);
      writeFileSync(path.join(folder, 'package.zip'), bytes);
      unpack(path.join(folder, 'package.zip'), folder);
      return readFileSync(path.join(folder, `${packageName}-${version}-win64`, 'README.txt'), 'utf8');
    };
    const section = /\r\nThe first start\r\n-+\r\n([^]*?)\r\n\r\nOptions\r\n/;
    const plain = readme(unsignedZip, 'unsigned');
    const [, plainStart] = section.exec(plain);
    assert.match(plainStart, /^The file is not signed, so Windows may show "Windows protected your PC"/);
    for (const source of ['file', 'token']) {
      const text = readme(signed[source].zip, source);
      const [, start] = section.exec(text);
      assert.match(start, /made by\r\n\r\n {2}Bluefern Test Signer\r\n\r\n/, source);
      for (const how of [/"Digital Signatures" tab/, /"This\s+digital signature is OK"/,
        /Get-AuthenticodeSignature \.\\tapeowl-bluefern22\.exe/, /"Status : Valid"/]) {
        assert.match(start, how, source);
      }
      assert.doesNotMatch(text, /not signed|unsigned|@TAPEOWL/, source);
      assert.doesNotMatch(text, /(^|[^\r])\n/, `${source}: Windows line ends`);
      assert.equal(text.replace(start, ''), plain.replace(plainStart, ''), `${source}: the rest as in the unsigned ZIP`);
    }
  });

  // osslsigncode's own report of each signature, against the throw-away authority.
  for (const source of ['file', 'token']) {
    test(`signed with the key ${source === 'file' ? 'file' : 'on the token'}: SHA-256, the program's name, a verified time stamp`, () => {
      const file = path.join(scratch, `${source}-check.exe`);
      writeFileSync(file, signed[source].exe);
      const ca = path.join(pki, 'ca.pem');
      const result = spawnSync('osslsigncode', ['verify', '-CAfile', ca, '-TSA-CAfile', ca, '-in', file], { encoding: 'utf8' });
      assert.equal(result.status, 0, result.stdout + result.stderr);
      for (const line of [/^Message digest algorithm\s*: SHA256$/m, /Subject: \/CN=Bluefern Test Signer$/m,
        // The time stamp as osslsigncode 2.5 names it, or as newer ones do.
        /Text description: Bluefern Reels 22 Player$/m, /^(The signature is timestamped|\s*Timestamp time): \w{3} /m,
        /^Timestamp Server Signature verification: ok$/m, /^Signature verification: ok$/m]) {
        assert.match(result.stdout, line);
      }
    });
  }

  test('the two signed builds differ from the unsigned one, and from each other, only in the signature', () => {
    assert.ok(!signed.file.exe.equals(signed.token.exe), 'two signings, two signatures');
    for (const source of ['file', 'token']) {
      const file = path.join(scratch, `${source}-signed.exe`);
      writeFileSync(file, signed[source].exe);
      const removed = path.join(scratch, `${source}-removed.exe`);
      const result = spawnSync('osslsigncode', ['remove-signature', '-in', file, '-out', removed], { encoding: 'utf8' });
      assert.equal(result.status, 0, result.stdout + result.stderr);
      assert.ok(readFileSync(removed).equals(unsigned), `${source}: its signature removed, the unsigned build`);
    }
    assert.ok(outsideSignature(signed.file.exe).equals(outsideSignature(signed.token.exe)));
  });

  test('verify-windows-release: the signed ZIP matches the sources, signature and time stamp verified', async () => {
    const result = await verifyTool(path.join(scratch, 'file-signed.zip'), '--ca', path.join(pki, 'ca.pem'));
    assert.equal(result.status, 0, result.output);
    assert.match(result.output, /^ {2}signer: {5}\/CN=Bluefern Test Signer, issued by \/CN=Throw-away Test CA$/m);
    assert.match(result.output, /^ {2}time stamp: \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} GMT$/m);
    assert.match(result.output, /^ {2}digest: {5}SHA256 [0-9A-F]{64}$/m);
    assert.match(result.output, /^matched +signature: verified against \S+ca\.pem, time stamp included$/m);
    assert.match(result.output, /^matched +sources: the executable, its signature removed, is byte for byte the one these sources build$/m);
    assert.match(result.output, /^Result: everything matched$/m);
  });

  // The unsigned build is said to be unsigned and compared with the sources all the same;
  // the sources built are the commit its version details name, or the working tree when
  // they name modified sources.
  test('verify-windows-release: an unsigned executable is said to be one and matches the sources', async () => {
    const file = path.join(scratch, 'unsigned.exe');
    writeFileSync(file, unsigned);
    const result = await verifyTool(file);
    assert.equal(result.status, 0, result.output);
    const revision = checkoutRevision();
    const commit = revision.replace(/-modified$/, '');
    assert.match(result.output, /^unsigned +signature: none, the executable is not signed: nothing says who made it, only the comparison with the sources below checks it$/m);
    assert.ok(result.output.includes(`\nRevision: ${revision} (named by its version details)\n`), result.output);
    assert.match(result.output, revision === commit
      ? new RegExp(`^Building the unsigned executable from the commit ${commit} \\.\\.\\.$`, 'm')
      : /^The executable was built from modified sources \([0-9a-f]{40}-modified\): comparing it with the working tree$/m);
    assert.match(result.output, /^matched +sources: the executable is byte for byte the one these sources build$/m);
    assert.match(result.output, /^Result: everything matched; the executable is not signed$/m);
  });

  test('verify-windows-release --revision: builds the commit named, and says when there is none', async () => {
    const file = path.join(scratch, 'unsigned.exe');
    const head = checkoutRevision();
    const commit = head.replace(/-modified$/, '');
    const asked = await verifyTool(file, '--revision', 'HEAD');
    assert.match(asked.output, new RegExp(`^Building the unsigned executable from the commit ${commit} \\.\\.\\.$`, 'm'));
    // The commit's own build names the commit alone: the same file only when the checkout
    // is that commit, unmodified.
    assert.equal(asked.status, head === commit ? 0 : 1, asked.output);
    const none = await verifyTool(file, '--revision', 'no-such-commit');
    assert.equal(none.status, 1, none.output);
    assert.match(none.output, /^not matched +sources: the commit no-such-commit is not in the history of \S+ \(fetch it first\)$/m);
  });

  test('verify-windows-release: one changed byte, and an authority not trusted, fail', async () => {
    const changed = Buffer.from(signed.token.exe);
    const at = changed.length >> 1;
    changed[at] ^= 0x01;
    const file = path.join(scratch, 'changed.exe');
    writeFileSync(file, changed);
    const ca = path.join(pki, 'ca.pem');
    const direct = spawnSync('osslsigncode', ['verify', '-CAfile', ca, '-TSA-CAfile', ca, '-in', file], { encoding: 'utf8' });
    assert.notEqual(direct.status, 0, direct.stdout);
    const result = await verifyTool(file, '--ca', ca);
    assert.equal(result.status, 1, result.output);
    assert.match(result.output, /^not matched +signature: the file was changed after signing/m);
    assert.match(result.output, /^not matched +sources: the executable, its signature removed, differs from the one these sources build \(\d+ and \d+ bytes, first difference: byte \d+\)$/m);
    assert.match(result.output, /^Result: NOT everything matched$/m);
    // The system's store does not know the throw-away authority.
    const untrusted = await verifyTool(path.join(scratch, 'token-signed.exe'));
    assert.equal(untrusted.status, 1, untrusted.output);
    assert.match(untrusted.output, /^not matched +signature: does not verify against the system's certificates/m);
    assert.match(untrusted.output, /^matched +sources: /m);
  });

  test('the signed executable runs under Wine: the version line and the page, byte for byte', async () => {
    const file = path.join(scratch, 'token-signed.exe');
    const version = run(['--version'], { executable: file });
    assert.equal(version.status, 0, version.stderr);
    assert.match(version.stdout, new RegExp(`^bluefern22 ${versionPattern} .*\r\n$`));
    await withServer(['--no-open', '--port', '0'], { executable: file }, async ({ port }) => {
      const { data } = await exchange(port, 'GET / HTTP/1.1\r\nHost: x\r\n\r\n');
      assert.ok(data.equals(pageResponse), `${data.length} bytes, not the page's ${pageResponse.length}`);
    });
  });

  // Each bad input stops the build with its line; the executable, a ZIP and its checksum
  // left from an earlier build, and any partly signed file are all gone.
  // The bound is the test's: a signing that waits for ever would fail here, not hang the
  // run (seven short builds, each at most one wait of 3 s, take well under a minute).
  test('bad inputs: the build stops with one line and leaves no executable and no package', { timeout: 300_000 }, async () => {
    const file = (name) => path.join(pki, name);
    const cases = [
      { what: 'a wrong password', settings: { TAPEOWL_SIGN_PKCS12: file('code.p12') }, env: { TAPEOWL_SIGN_PASSWORD: `${password}x` },
        line: /^signing: error: wrong password for the key file \S+code\.p12 \(TAPEOWL_SIGN_PASSWORD\)$/m },
      { what: 'a missing key file', settings: { TAPEOWL_SIGN_PKCS12: file('none.p12') },
        line: /^signing: error: no key file at \S+none\.p12 \(TAPEOWL_SIGN_PKCS12\)$/m },
      { what: 'a missing PKCS#11 module', settings: { TAPEOWL_SIGN_PKCS11_MODULE: file('none.so'), TAPEOWL_SIGN_PKCS11_KEY: tokenKey, TAPEOWL_SIGN_CERTS: file('chain.pem') },
        line: /^signing: error: no PKCS#11 module at \S+none\.so \(TAPEOWL_SIGN_PKCS11_MODULE\)$/m },
      { what: 'a missing token', settings: { TAPEOWL_SIGN_PKCS11_MODULE: softhsmModule, TAPEOWL_SIGN_PKCS11_KEY: tokenKey.replace('tapeowl-test', 'no-such-token'), TAPEOWL_SIGN_CERTS: file('chain.pem') },
        line: /^signing: error: cannot use the key pkcs11:token=no-such-token;\S+ with the module \S+: no such token or key, or a wrong PIN/m },
      { what: 'a certificate without the code-signing usage', settings: { TAPEOWL_SIGN_PKCS12: file('server.p12') },
        line: /^signing: error: the certificate of CN = Bluefern Test Server is not for code signing/m },
      { what: 'an expired certificate', settings: { TAPEOWL_SIGN_PKCS12: file('expired.p12') },
        line: /^signing: error: the certificate of CN = Bluefern Test Expired has expired \(.+ GMT\)$/m },
      { what: 'a time-stamping server that does not answer', settings: { TAPEOWL_SIGN_PKCS12: file('code.p12'), TAPEOWL_SIGN_WAIT: '3' },
        timeStamps: silentTimeStamps, watchCommandLines: true,
        line: /^signing: error: no time stamp from http:\/\/127\.0\.0\.1:\d+\/ within 3 s/m },
    ];
    const failures = [];
    for (const { what, settings, env, line, timeStamps: address = timeStamps, watchCommandLines } of cases) {
      await configure({ TAPEOWL_SIGN_TIMESTAMP_URL: address, ...settings });
      // A package from an earlier build, to be removed with the executable.
      writeFileSync(zip, 'an earlier package');
      writeFileSync(`${zip}.sha256`, 'its checksum');
      rmSync(exe, { force: true }); // linked, and so signed, again
      let seen = [];
      const result = await buildPackage(env, watchCommandLines ? async (child) => { seen = await watchSigning(child); } : undefined);
      const left = readdirSync(build).filter((name) => /\.(exe|zip|sha256|signing)$/.test(name));
      const problems = [];
      if (result.status === 0) problems.push('the build went on');
      if (!line.test(result.output)) problems.push(`no ${line} in: ${result.output.split('\n').filter((l) => /signing/i.test(l)).join(' | ')}`);
      if (left.length) problems.push(`left ${left.join(', ')}`);
      if (watchCommandLines) {
        if (!seen.length) problems.push('osslsigncode was never seen running');
        if (seen.some((words) => words.includes(password))) problems.push('the password on a command line');
      }
      if (problems.length) failures.push(`${what}: ${problems.join('; ')}`);
    }
    assert.deepEqual(failures, []);
  });

  test('without a time stamp only when asked, and then said in one line by the configure and by the build', async () => {
    const key = { TAPEOWL_SIGN_PKCS12: path.join(pki, 'code.p12') };
    const refused = await configureWith(key);
    assert.notEqual(refused.status, 0, refused.output);
    // CMake wraps an error's lines.
    assert.match(refused.output.replace(/\s+/g, ' '),
      /Signing: give TAPEOWL_SIGN_TIMESTAMP_URL=URL, so that the signature outlives the certificate, or -DTAPEOWL_SIGN_NO_TIMESTAMP=ON to sign without a time stamp/);
    const configured = await configure({ ...key, TAPEOWL_SIGN_NO_TIMESTAMP: 'ON' });
    const line = /without a time stamp \(TAPEOWL_SIGN_NO_TIMESTAMP\)/;
    assert.equal(configured.split('\n').filter((l) => line.test(l)).length, 1, configured);
    const built = await buildPackage();
    assert.equal(built.status, 0, built.output);
    assert.equal(built.output.split('\n').filter((l) => line.test(l)).length, 1, built.output);
    const verified = spawnSync('osslsigncode', ['verify', '-in', exe], { encoding: 'utf8' });
    assert.match(verified.stdout, /^Message digest algorithm\s*: SHA256$/m);
    assert.doesNotMatch(verified.stdout, /^(The signature is timestamped|\s*Timestamp time):/m);
  });

  test('the password shows in no output, and nowhere in the build folder', () => {
    assert.ok(allOutput.length >= 10, `${allOutput.length} outputs`);
    assert.deepEqual(allOutput.filter((output) => output.includes(password)), []);
    const files = readdirSync(build, { recursive: true, withFileTypes: true }).filter((entry) => entry.isFile());
    const holding = files.map((entry) => path.join(entry.parentPath ?? entry.path, entry.name))
      .filter((name) => readFileSync(name).includes(password));
    assert.deepEqual(holding, []);
  });
});

// The command lines of osslsigncode's runs while the build runs (polled until it ends):
// each as its list of words.
async function watchSigning(child) {
  const seen = [];
  while (child.exitCode === null && child.signalCode === null) {
    for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
      try {
        const words = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
        if (words.some((word) => path.basename(word) === 'osslsigncode') && words.includes('sign')) seen.push(words);
      } catch {
        // ended meanwhile
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return seen;
}
