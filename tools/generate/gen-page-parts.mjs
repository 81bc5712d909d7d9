#!/usr/bin/env node
// The generators' room (tools/generate/) holds the scripts that write files which are
// committed and then only read by the build: this one and make-icon.mjs.
//
// Writes the long, regular runs of assets/index.html: the skin catalogue's 101 options,
// the equalizer's 66 bands, and from the theme catalogue (assets/themes.txt) the script's
// THEMES table and the frame style's list of light themes. The page file stays the
// source that the build embeds; this only rewrites those runs in place, so running it
// again on an up-to-date page changes nothing.
//
//   node tools/generate/gen-page-parts.mjs          rewrite the runs
//   node tools/generate/gen-page-parts.mjs --check  exit 1 if the page's runs differ
import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

import { THEMES } from '../lib/theme-catalogue.mjs';

const PAGE = fileURLToPath(new URL('../../assets/index.html', import.meta.url));

// The skin catalogue keeps this order; it is deliberately not sorted.
const SKINS = [
  'anti_slip_concrete', 'asphalt_floor', 'beige_wall_001', 'beige_wall_002', 'blue_plaster_wall',
  'brick_wall_04', 'brushed_concrete', 'brushed_concrete_03', 'pebble_cemented_floor', 'scuffed_cement',
  'green_metal_rust', 'metal_grate_rusty', 'rust_coarse_01', 'rusted_shutter', 'rustic_stone_wall',
  'rustic_stone_wall_02', 'rusty_corrugated_iron', 'rusty_metal', 'aerial_wood_snips', 'american_walnut_veneer',
  'angli_veneer', 'ash_veneer', 'bamboo_veneer', 'bamboo_wall', 'bamboo_wall_02',
  'bamboo_wall_03', 'leaf_scattered_gravel', 'leafy_grass', 'blue_metal_plate', 'box_profile_metal_sheet',
  'container_side', 'corrugated_iron', 'corrugated_iron_02', 'corrugated_iron_03', 'factory_wall',
  'aerial_beach_01', 'aerial_beach_02', 'aerial_beach_03', 'aerial_sand', 'baseball_playground',
  'coast_land_rocks_01', 'coast_sand_01', 'coast_sand_02', 'blue_floor_tiles_01', 'brick_4',
  'brick_crosswalk', 'brick_floor', 'brick_floor_003', 'brick_floor_02', 'brick_floor_04',
  'brick_gravel', 'brick_pavement', 'cobblestone_01', 'cobblestone_02', 'cobblestone_03',
  'cobblestone_04', 'cobblestone_05', 'cobblestone_color', 'cobblestone_embedded_asphalt', 'marble_01',
  'marble_cliff_01', 'marble_cliff_02', 'marble_cliff_03', 'marble_cliff_04', 'marble_cliff_05',
  'marble_cliff_06', 'marble_mosaic_tiles', 'brown_leather', 'fabric_leather_01', 'fabric_leather_02',
  'leather_red_02', 'leather_red_03', 'leather_white', 'bi_stretch', 'book_pattern',
  'caban', 'cotton_jersey', 'crepe_georgette', 'crepe_satin', 'curly_teddy_checkered',
  'aerial_asphalt_01', 'asphalt_01', 'asphalt_02', 'asphalt_03', 'asphalt_04',
  'asphalt_05', 'asphalt_06', 'asphalt_07', 'bicolour_gravel', 'coral_gravel',
  'flower_scattered_gravel', 'gravel', 'gravel_concrete', 'gravel_concrete_02', 'gravel_concrete_03',
  'anti_skid_tiles', 'brown_floor_tiles', 'checkered_pavement_tiles', 'clay_roof_tiles', 'clay_roof_tiles_02',
];

// "brick_wall_04" -> "Brick Wall 04": words split at "_", each word's first
// character upper-cased (digits have no upper case), joined by blanks.
const skinText = (value) => value.split('_').map((w) => w.charAt(0).toUpperCase() + w.slice(1)).join(' ');

function skinOptions() {
  return '<option value="">none</option>' +
    SKINS.map((value) => `<option value="${value}">${skinText(value)}</option>`).join('');
}

// Band i lies at 31 * 2^(2i/13) Hz, floored. Splitting i into 13q + r keeps the
// six band edges at whole powers of four exact (1984, not 1983).
function bandFrequency(i) {
  const q = Math.floor(i / 13), r = i % 13;
  return Math.floor(31 * 4 ** q * (r === 0 ? 1 : 2 ** (2 * r / 13)));
}

function bands() {
  let out = '';
  for (let i = 0; i < 66; i++) {
    const f = bandFrequency(i);
    const gain = ((2 + 7 * i) % 13) - 6;
    out += '<label style="display:flex;flex-direction:column;align-items:center;gap:3px;font-size:10px">' +
      '<span style="width:46px;height:46px;border:4px solid #888;border-radius:50%;display:grid;place-items:center;background:#222">' +
      `<i style="display:block;width:3px;height:20px;background:#7cfc9a;transform:rotate(${11 * gain}deg);transform-origin:50% 100%"></i>` +
      `</span>${f}Hz<input aria-label="${f}Hz gain" type=range min=-12 max=12 value=${gain} style="width:58px"></label>`;
  }
  return out;
}

// name -> [background, panel, text, accent], in catalogue order.
const themeTable = () => JSON.stringify(Object.fromEntries(THEMES.map((t) => [t.name, t.colours])));
// The framed page's rules for the themes whose text is dark.
const lightThemes = () => THEMES.filter((t) => t.frame === 'light').map((t) => `[value=${t.name}]`).join(',');

// Every run between open and close, which the page may hold more than once.
function replaceEveryRun(text, open, close, content) {
  if (!text.includes(open)) throw new Error(`marker not found: ${open}`);
  let out = text;
  for (let start = out.indexOf(open); start >= 0; start = out.indexOf(open, start + open.length)) {
    out = replaceRun(out, open, close, content, start);
  }
  return out;
}

function replaceRun(text, open, close, content, at = 0) {
  const start = text.indexOf(open, at);
  if (start < 0) throw new Error(`marker not found: ${open}`);
  const from = start + open.length;
  const end = text.indexOf(close, from);
  if (end < 0) throw new Error(`closing marker not found after: ${open}`);
  return text.slice(0, from) + content + text.slice(end);
}

const before = readFileSync(PAGE, 'utf8');
let after = replaceRun(before, '<select id=skin>', '</select>', skinOptions());
after = replaceRun(after, '<div style="display:flex;gap:7px;flex-wrap:wrap;align-items:end">', '</div>', bands());
after = replaceRun(after, 'const THEMES=', ';', themeTable());
after = replaceEveryRun(after, '#playerframe:has(#theme option:checked:is(', '))', lightThemes());

if (process.argv.includes('--check')) {
  if (after !== before) {
    console.error('assets/index.html: its skin options, equalizer bands or theme table are out of date: run tools/node tools/generate/gen-page-parts.mjs');
    process.exit(1);
  }
} else if (after !== before) {
  writeFileSync(PAGE, after);
}
