// Started by abrupt-end.test.mjs as a stand-in for a browser test file: starts the
// executable and the browser through the browser tests' set-up, opens the player in it,
// then ends as asked (see ../process/abrupt-end.mjs).
import { endAsAsked } from '../process/abrupt-end.mjs';
import { launchBrowser, openPlayer, startPlayer } from './support.mjs';

const player = await startPlayer();
const browser = await launchBrowser();
await openPlayer(browser, player);
process.stdout.write('started\n');
endAsAsked(process.argv[2]);
