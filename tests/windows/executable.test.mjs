// The Windows executable as a file: one 64-bit console program that needs nothing but
// system DLLs, with no runtime DLL of the compiler beside it.
//
// Run by tools/wine-tests, which sets TAPEOWL_EXE to the .exe; TAPEOWL_OBJDUMP may name
// another objdump that reads PE files.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { exe } from '../process/harness.mjs';

const objdump = process.env.TAPEOWL_OBJDUMP || 'x86_64-w64-mingw32-objdump';

// DLLs that every Windows installation has: the kernel, Windows Sockets, the advanced
// API (whose random numbers seed the stack protector's guard), and the C runtime
// (msvcrt.dll, or the Universal C Runtime and its api-set names).
const systemDlls = [/^kernel32\.dll$/, /^ws2_32\.dll$/, /^advapi32\.dll$/, /^msvcrt\.dll$/,
  /^ucrtbase\.dll$/, /^api-ms-win-crt-[a-z0-9-]+\.dll$/];

function headers() {
  const result = spawnSync(objdump, ['-p', exe], { encoding: 'utf8' });
  if (result.error) throw result.error;
  assert.equal(result.status, 0, result.stderr);
  return result.stdout;
}

describe('the Windows executable', () => {
  const text = headers();

  test('is a 64-bit console program', () => {
    assert.match(text, /file format pei-x86-64/);
    assert.match(text, /^Magic\s+020b\s+\(PE32\+\)$/m);
    assert.match(text, /^Subsystem\s+00000003\s+\(Windows CUI\)$/m);
  });

  test('imports only system DLLs, and the two it cannot do without', () => {
    const imported = [...text.matchAll(/^\s*DLL Name: (\S+)$/gm)].map((m) => m[1].toLowerCase());
    const foreign = imported.filter((name) => !systemDlls.some((pattern) => pattern.test(name)));
    assert.deepEqual(foreign, [], `imports ${imported.join(', ')}`);
    for (const needed of ['kernel32.dll', 'ws2_32.dll']) assert.ok(imported.includes(needed), needed);
  });

  test('has no DLL beside it', () => {
    const dlls = readdirSync(path.dirname(exe)).filter((name) => /\.dll$/i.test(name));
    assert.deepEqual(dlls, []);
  });
});
