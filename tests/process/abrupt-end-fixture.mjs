// Started by abrupt-end.test.mjs as a stand-in for a test file: starts two servers
// through the harness, one with its banner and one without, then ends as asked
// (see abrupt-end.mjs).
import { endAsAsked } from './abrupt-end.mjs';
import { freePort, startServer, startWithoutBanner } from './harness.mjs';

await startServer();
const port = await freePort();
await startWithoutBanner(['--quiet', '--no-open', '--port', String(port)], port);
process.stdout.write('started\n');
endAsAsked(process.argv[2]);
