// tools/rehearse-signing: see usage below.
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { ownPath } from '../lib/process-groups.mjs';
import { makePki, makeToken, names, newPassword, startTimeStamps } from './rehearsal.mjs';

const usage = `usage: tools/rehearse-signing [--keep] [--help]

Makes a throw-away signing set-up for a rehearsal of a signed Windows release on this
machine, the same that the signing tests make: a certificate authority with a
code-signing certificate (in a PKCS#12 key file, and as a chain in PEM), a SoftHSM2 token
holding the code-signing key, and a time-stamping authority on 127.0.0.1. It prints the
settings that sign a build against them, then serves time stamps until it is stopped
(Ctrl-C), and removes everything it made; with --keep it leaves the folder and says how
to remove it. Nothing of it is trusted anywhere but in the checks it names.

Needs openssl, softhsm2, osslsigncode, OpenSSL's PKCS#11 engine and p11tool (Debian:
openssl softhsm2 osslsigncode libengine-pkcs11-openssl gnutls-bin; tools/setup-tests
installs them).`;

let options;
try {
  ({ values: options } = parseArgs({ options: { keep: { type: 'boolean' }, help: { type: 'boolean', short: 'h' } } }));
} catch (error) {
  console.error(`rehearse-signing: ${error.message}\n${usage}`);
  process.exit(2);
}
if (options.help) {
  console.log(usage);
  process.exit(0);
}

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const folder = mkdtempSync(path.join(os.tmpdir(), 'tapeowl-rehearsal-'));
// Removed however this process ends, unless kept.
if (!options.keep) ownPath(folder);
const pki = path.join(folder, 'pki');
const password = newPassword();
const label = 'tapeowl-rehearsal';
let token;
let url;
try {
  makePki(pki, password);
  token = makeToken(folder, pki, password, label);
  ({ url } = await startTimeStamps(pki));
} catch (error) {
  console.error(`rehearse-signing: ${error.message}`);
  if (!options.keep) rmSync(folder, { recursive: true, force: true });
  process.exit(1);
}

// Quoted for a POSIX shell.
const q = (text) => (/^[\w@%+=:,./-]+$/.test(text) ? text : `'${text.replaceAll("'", "'\\''")}'`);
const build = 'build-signed';
const configure = `cmake --toolchain cmake/mingw-w64-x86_64.cmake -S . -B ${build} -DCMAKE_BUILD_TYPE=Release`;
console.log(`A throw-away signing set-up in ${folder}:
  certificate authority  ${path.join(pki, 'ca.pem')} (CN=${names.ca})
  key file               ${path.join(pki, 'code.p12')} (CN=${names.signer})
  token                  ${label}, its key "signing" (${token.key}), through ${token.module}
  time stamps            ${url}

In another shell, at the top of the checkout (${root}), the key file's password and the
token's PIN, and the token's configuration, which the build's signing step reads:

  export TAPEOWL_SIGN_PASSWORD=${q(password)}
  export SOFTHSM2_CONF=${q(token.conf)}

Sign with the key file:

  ${configure} \\
    -DTAPEOWL_SIGN_PKCS11_MODULE= -DTAPEOWL_SIGN_PKCS11_KEY= -DTAPEOWL_SIGN_CERTS= \\
    -DTAPEOWL_SIGN_PKCS12=${q(path.join(pki, 'code.p12'))} -DTAPEOWL_SIGN_TIMESTAMP_URL=${q(url)}
  cmake --build ${build} -j --target package

or with the key on the token:

  ${configure} -DTAPEOWL_SIGN_PKCS12= \\
    -DTAPEOWL_SIGN_PKCS11_MODULE=${q(token.module)} -DTAPEOWL_SIGN_PKCS11_KEY=${q(token.key)} \\
    -DTAPEOWL_SIGN_CERTS=${q(path.join(pki, 'chain.pem'))} -DTAPEOWL_SIGN_TIMESTAMP_URL=${q(url)}
  cmake --build ${build} -j --target package

The token's keys (the PIN from the environment):

  GNUTLS_PIN="$TAPEOWL_SIGN_PASSWORD" p11tool --provider ${q(token.module)} --login --list-privkeys ${q(`pkcs11:token=${label}`)}

The signed release, checked against this authority:

  tools/verify-windows-release ${build}/tapeowl-bluefern22-*-win64.zip --ca ${q(path.join(pki, 'ca.pem'))}

${options.keep
    ? `Serving time stamps until Ctrl-C; the folder stays. Remove it with: rm -rf ${q(folder)}`
    : 'Serving time stamps until Ctrl-C, which removes the folder.'}`);
