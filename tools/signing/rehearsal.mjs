// A throw-away signing set-up on one machine, for the signing tests and for a maintainer's
// rehearsal of a signed release (tools/rehearse-signing): a certificate authority with
// its code-signing and time-stamping certificates, a SoftHSM2 token holding the
// code-signing key, and a time-stamping authority on 127.0.0.1. Nothing of it is trusted
// anywhere else; every file of it lives in the folders it is given.
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { spawnInGroup } from '../lib/process-groups.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// Debian's SoftHSM2 module (softhsm2).
export const softhsmModule = '/usr/lib/softhsm/libsofthsm2.so';

// The names the certificates carry.
export const names = {
  ca: 'Throw-away Test CA',
  signer: 'Bluefern Test Signer',
  timeStamps: 'Bluefern Test Time Stamps',
  server: 'Bluefern Test Server',
  expired: 'Bluefern Test Expired',
};

// A secret for the key file and the token alike.
export const newPassword = () => `pw-${randomBytes(12).toString('hex')}`;

function check(result, what) {
  if (result.error) throw result.error;
  if (result.status !== 0) throw new Error(`${what}: ${result.stdout}${result.stderr}`);
  return result.stdout;
}

// A validity that has ended: OpenSSL 3.4 and newer (Debian 13's) take the dates
// themselves and refuse a negative -days, which older ones (Debian 12's 3.0) take for a
// certificate that ended a day before it was made.
function expiredValidity() {
  const help = spawnSync('openssl', ['x509', '-help'], { encoding: 'utf8' });
  return /-not_after\b/.test(`${help.stdout}${help.stderr}`)
    ? ['-not_before', '20250101000000Z', '-not_after', '20250102000000Z'] : ['-days', '-1'];
}

// Makes the folder pki with the authority (ca.pem, ca.key), the code-signing certificate
// (code.pem, code.key, code.p12 with the chain, chain.pem: the certificate, then the
// authority's), the time-stamping one (tsa.pem, tsa.key, tsa.cnf for openssl ts) and the
// certificates a signing must refuse: one for servers only (server.p12) and one that has
// expired (expired.p12). The PKCS#12 files are locked with password. All are valid for
// two days.
export function makePki(pki, password) {
  mkdirSync(pki, { recursive: true });
  const openssl = (...args) => check(spawnSync('openssl', args,
    { cwd: pki, encoding: 'utf8', env: { ...process.env, TAPEOWL_SIGN_PASSWORD: password } }), `openssl ${args.join(' ')}`);
  writeFileSync(path.join(pki, 'extensions.cnf'), [
    '[code]', 'basicConstraints=CA:FALSE', 'keyUsage=critical,digitalSignature', 'extendedKeyUsage=codeSigning',
    '[server]', 'basicConstraints=CA:FALSE', 'keyUsage=critical,digitalSignature', 'extendedKeyUsage=serverAuth',
    '[tsa]', 'basicConstraints=CA:FALSE', 'keyUsage=critical,digitalSignature,nonRepudiation',
    'extendedKeyUsage=critical,timeStamping', '',
  ].join('\n'));
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
    '-subj', `/CN=${names.ca}`, '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  const issue = (name, extensions, subject, validity = ['-days', '2']) => {
    openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', `/CN=${subject}`);
    openssl('x509', '-req', '-in', `${name}.csr`, '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial',
      `0x${randomBytes(8).toString('hex')}`, ...validity, '-extfile', 'extensions.cnf', '-extensions', extensions,
      '-out', `${name}.pem`);
  };
  const pkcs12 = (name) => openssl('pkcs12', '-export', '-inkey', `${name}.key`, '-in', `${name}.pem`,
    '-certfile', 'ca.pem', '-out', `${name}.p12`, '-passout', 'env:TAPEOWL_SIGN_PASSWORD');
  issue('code', 'code', names.signer);
  issue('tsa', 'tsa', names.timeStamps);
  issue('server', 'server', names.server);
  issue('expired', 'code', names.expired, expiredValidity());
  for (const name of ['code', 'server', 'expired']) pkcs12(name);
  writeFileSync(path.join(pki, 'chain.pem'),
    Buffer.concat(['code.pem', 'ca.pem'].map((name) => readFileSync(path.join(pki, name)))));
  writeFileSync(path.join(pki, 'tsa-serial'), '01\n');
  writeFileSync(path.join(pki, 'tsa.cnf'), [
    '[tsa_config]', `serial = ${pki}/tsa-serial`, `signer_cert = ${pki}/tsa.pem`, `certs = ${pki}/ca.pem`,
    `signer_key = ${pki}/tsa.key`, 'signer_digest = sha256', 'default_policy = 1.2.3.4.1',
    'digests = sha256, sha384, sha512', 'accuracy = secs:1', 'ess_cert_id_alg = sha256', '',
  ].join('\n'));
}

// A SoftHSM2 token of its own in folder (its configuration softhsm2.conf, its objects in
// tokens/), labelled label, holding the code-signing key of pki as the object "signing";
// the PIN is password. Returns what signing with it takes: { conf, module, key }, conf
// being what SOFTHSM2_CONF must name wherever the module is used (the build's signing
// step too) and key the key's PKCS#11 URI.
export function makeToken(folder, pki, password, label) {
  const conf = path.join(folder, 'softhsm2.conf');
  mkdirSync(path.join(folder, 'tokens'), { recursive: true });
  writeFileSync(conf, `directories.tokendir = ${folder}/tokens\nobjectstore.backend = file\nlog.level = ERROR\n`);
  const env = { ...process.env, SOFTHSM2_CONF: conf };
  const util = (...args) => check(spawnSync('softhsm2-util', args, { encoding: 'utf8', env }), `softhsm2-util ${args[0]}`);
  check(spawnSync('openssl', ['pkcs8', '-topk8', '-nocrypt', '-in', 'code.key', '-out', 'code.p8'], { cwd: pki, encoding: 'utf8' }),
    'openssl pkcs8');
  util('--init-token', '--free', '--label', label, '--pin', password, '--so-pin', password);
  util('--import', path.join(pki, 'code.p8'), '--token', label, '--label', 'signing', '--id', '01', '--pin', password);
  return { conf, module: softhsmModule, key: `pkcs11:token=${label};object=signing;type=private` };
}

// Starts the time-stamping authority of pki (tools/signing/time-stamp-server.mjs), in a
// process group that ends with this process (tools/lib/process-groups.mjs); with silent, one
// that takes queries and never answers. Resolves to { url, child }.
export function startTimeStamps(pki, { silent = false } = {}) {
  const args = [path.join(here, 'time-stamp-server.mjs'), path.join(pki, 'tsa.cnf'), 'tsa_config', pki];
  const child = spawnInGroup(process.execPath, silent ? [...args, '--silent'] : args, { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    child.stdout.once('data', (line) => resolve({ url: `http://127.0.0.1:${String(line).trim()}/`, child }));
    child.once('exit', (code) => reject(new Error(`the time-stamping server ended with status ${code}`)));
  });
}
