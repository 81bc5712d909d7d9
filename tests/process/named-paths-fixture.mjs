// Started by named-paths.test.mjs as a stand-in for a test file: in the folder it is
// given (TAPEOWL_NAMED_IN), names a folder "holder" and then a folder "named" whose name
// is taken from the holder's inode (as a Wine server's socket folder is from its
// prefix's), then ends as asked (see abrupt-end.mjs). With TAPEOWL_HOLDER_GONE it first
// removes the holder, as if the file had ended with it gone and its inode had been given
// to another file: "named" is then that one's.
import { mkdirSync, rmdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { ownPath } from '../../tools/lib/process-groups.mjs';
import { endAsAsked } from './abrupt-end.mjs';

const folder = process.env.TAPEOWL_NAMED_IN;
const holder = path.join(folder, 'holder');
const named = path.join(folder, 'named');
mkdirSync(holder);
ownPath(holder);
mkdirSync(named);
writeFileSync(path.join(named, 'socket'), '');
ownPath(named, { namedAfter: holder });
if (process.env.TAPEOWL_HOLDER_GONE) rmdirSync(holder);
process.stdout.write('started\n');
endAsAsked(process.argv[2]);
