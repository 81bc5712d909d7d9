// The theme catalogue (assets/themes.txt) for the page's generator and the tests: each
// theme's name, its four colours (background, panel, text, accent) and its frame (dark,
// or light for a theme whose text is dark). The build reads the same file for the
// program's list (cmake/theme-catalogue.cmake) and stops at the same malformed lines.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export const CATALOGUE_FILE = fileURLToPath(new URL('../../assets/themes.txt', import.meta.url));

const colour = '#[0-9a-f]{6}';
const themeLine = new RegExp(`^([a-z0-9]+(?:-[a-z0-9]+)*) +(${colour}) +(${colour}) +(${colour}) +(${colour}) +(dark|light)$`);

// The themes of a catalogue's text, in order; throws on a line that is no theme.
export function readCatalogue(text) {
  const themes = [];
  text.split('\n').forEach((line, index) => {
    if (line === '' || line.startsWith('#')) return;
    const found = themeLine.exec(line);
    if (!found) throw new Error(`assets/themes.txt:${index + 1}: not a theme (a name, four colours #rrggbb, dark or light): ${line}`);
    const [, name, background, panel, textColour, accent, frame] = found;
    if (themes.some((theme) => theme.name === name)) throw new Error(`assets/themes.txt:${index + 1}: ${name} is listed twice`);
    themes.push({ name, colours: [background, panel, textColour, accent], frame });
  });
  if (themes.length === 0) throw new Error('assets/themes.txt: no theme');
  return themes;
}

export const THEMES = readCatalogue(readFileSync(CATALOGUE_FILE, 'utf8'));
export const THEME_NAMES = THEMES.map((theme) => theme.name);
