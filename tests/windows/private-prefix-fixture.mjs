// Started by private-prefix.test.mjs as a stand-in for a test file: makes a private Wine
// prefix in a folder of its own, names what it made, then ends as asked (see
// tests/process/abrupt-end.mjs).
import { mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { ownPath } from '../../tools/lib/process-groups.mjs';
import { endAsAsked } from '../process/abrupt-end.mjs';
import { privatePrefix } from './private-prefix.mjs';

const scratch = mkdtempSync(path.join(os.tmpdir(), 'tapeowl-prefix-end-'));
ownPath(scratch);
const prefix = privatePrefix(path.join(scratch, 'prefix'));
process.stdout.write(`made ${JSON.stringify({ scratch, folder: prefix.folder, sockets: prefix.sockets })}\nstarted\n`);
endAsAsked(process.argv[2]);
