// Started by abrupt-end.test.mjs as a stand-in for a test file: makes a scratch folder
// as the test files do, starts two servers through the harness, one with its banner and
// one without, names the folder, then ends as asked (see abrupt-end.mjs).
import { writeFileSync } from 'node:fs';
import path from 'node:path';

import { ownedTemporaryFolder } from '../../tools/lib/process-groups.mjs';
import { endAsAsked } from './abrupt-end.mjs';
import { freePort, startServer, startWithoutBanner } from './harness.mjs';

const scratch = ownedTemporaryFolder('tapeowl-abrupt-end-');
writeFileSync(path.join(scratch, 'shot.png'), 'a file in it');

await startServer();
const port = await freePort();
await startWithoutBanner(['--quiet', '--no-open', '--port', String(port)], port);
process.stdout.write(`scratch ${scratch}\nstarted\n`);
endAsAsked(process.argv[2]);
