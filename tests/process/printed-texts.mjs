// The texts the program prints, as the tests expect them, each written out here once:
// a change to what the program prints is a change to the program and to this table.
// Lines are given without their ends; eol is what the build's console ends them with
// ("\r\n" for a Windows program's text-mode output). Nothing but data and the patterns
// made from it, so that the browser tests' set-up and the capture tool read it too.

import { THEME_NAMES } from '../../tools/lib/theme-catalogue.mjs';

const loopback = 'http://127.0.0.1';

// The address the banner names and the browser is sent to.
export function playerAddress({ port, theme = 'github-dark', fullscreen = false }) {
  return `${loopback}:${port}/?theme=${theme}${fullscreen ? '&fullscreen' : ''}`;
}

// The banner's lines for a run with these options (the defaults where none is given)
// on port.
export function bannerLines({ port, theme = 'github-dark', geometry = '1600x1100', fullscreen = false }) {
  return [
    `Bluefern Reels 22 Player theme=${theme} geometry=${geometry} fullscreen=${fullscreen ? 1 : 0} ` +
      playerAddress({ port, theme, fullscreen }),
    '(Ctrl-C to stop)',
  ];
}

// The banner as the program prints it, every line ended by eol.
export function banner(options, eol) {
  return bannerLines(options).map((line) => line + eol).join('');
}

// The line that confirms an export (--screenshot) of the capture into the file name.
export function exportLine(name, theme = 'github-dark') {
  return `screenshot: ${name} (embedded demo-playing capture, theme=${theme})`;
}

// The theme listing (--theme), and the line of the help text and of the invalid-theme
// message that lists the themes: every name of the catalogue, in its order.
export const themeListing = THEME_NAMES.join(' ');
export const themesLine = `Themes (${THEME_NAMES.length}): ${themeListing}`;

const [, stopLine] = bannerLines({ port: 0 });

// For a program that reads the banner without patterns: the text right before the port
// in the address, and the banner's last line.
export const bannerMarks = { beforePort: `${loopback}:`, lastLine: stopLine };

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The banner at the start of output once all of it has arrived, with either line end:
// null before. Reads the address and its port; the first line's other words are left to
// the tests that check the banner itself, so that the tests that only need a server
// still get one from a program whose first line has gone wrong.
const complete = new RegExp(`^[^\\n]* (${escape(loopback)}:(\\d+)/\\S*)\\r?\\n${escape(stopLine)}\\r?\\n`);
export function readBanner(output) {
  const found = complete.exec(output);
  return found && { address: found[1], port: Number(found[2]), text: found[0] };
}

// The banner's last line on a console's screen, read back line by line: there once the
// banner is complete.
export const bannerEndOnScreen = new RegExp(`^${escape(stopLine)}$`, 'm');
