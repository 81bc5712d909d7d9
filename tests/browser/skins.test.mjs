// Photo skins: the catalogue, the first choice from ?skin=, later choices, and the
// photo requests that the responder answers with the page.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { pagesAtOnce, until, useSuite, withPage } from './support.mjs';

const env = useSuite();

const TEXTURES = `anti_slip_concrete asphalt_floor beige_wall_001 beige_wall_002 blue_plaster_wall brick_wall_04
  brushed_concrete brushed_concrete_03 pebble_cemented_floor scuffed_cement green_metal_rust metal_grate_rusty
  rust_coarse_01 rusted_shutter rustic_stone_wall rustic_stone_wall_02 rusty_corrugated_iron rusty_metal
  aerial_wood_snips american_walnut_veneer angli_veneer ash_veneer bamboo_veneer bamboo_wall bamboo_wall_02
  bamboo_wall_03 leaf_scattered_gravel leafy_grass blue_metal_plate box_profile_metal_sheet container_side
  corrugated_iron corrugated_iron_02 corrugated_iron_03 factory_wall aerial_beach_01 aerial_beach_02
  aerial_beach_03 aerial_sand baseball_playground coast_land_rocks_01 coast_sand_01 coast_sand_02
  blue_floor_tiles_01 brick_4 brick_crosswalk brick_floor brick_floor_003 brick_floor_02 brick_floor_04
  brick_gravel brick_pavement cobblestone_01 cobblestone_02 cobblestone_03 cobblestone_04 cobblestone_05
  cobblestone_color cobblestone_embedded_asphalt marble_01 marble_cliff_01 marble_cliff_02 marble_cliff_03
  marble_cliff_04 marble_cliff_05 marble_cliff_06 marble_mosaic_tiles brown_leather fabric_leather_01
  fabric_leather_02 leather_red_02 leather_red_03 leather_white bi_stretch book_pattern caban cotton_jersey
  crepe_georgette crepe_satin curly_teddy_checkered aerial_asphalt_01 asphalt_01 asphalt_02 asphalt_03
  asphalt_04 asphalt_05 asphalt_06 asphalt_07 bicolour_gravel coral_gravel flower_scattered_gravel gravel
  gravel_concrete gravel_concrete_02 gravel_concrete_03 anti_skid_tiles brown_floor_tiles
  checkered_pavement_tiles clay_roof_tiles clay_roof_tiles_02`.split(/\s+/);

const SAMPLE_TEXTS = {
  anti_slip_concrete: 'Anti Slip Concrete', beige_wall_001: 'Beige Wall 001', brick_4: 'Brick 4',
  bi_stretch: 'Bi Stretch', gravel: 'Gravel', baseball_playground: 'Baseball Playground',
  clay_roof_tiles_02: 'Clay Roof Tiles 02', cobblestone_embedded_asphalt: 'Cobblestone Embedded Asphalt',
};

const skinState = (page) => page.evaluate(() => {
  const s = document.getElementById('skin');
  const f = document.getElementById('playerframe');
  return {
    value: s.value,
    index: s.selectedIndex,
    shown: s.selectedIndex >= 0 ? s.options[s.selectedIndex].text : null,
    image: f.style.backgroundImage,
    size: f.style.backgroundSize,
  };
});

const photoRequests = (handle) => handle.requests.filter((u) => new URL(u).pathname.startsWith('/skins/'));

test('catalogue: none, then the hundred textures in their order, none marked selected', () => withPage(env, {}, async (page) => {
  const options = await page.$$eval('#skin option', (os) => os.map((o) => [o.getAttribute('value'), o.text, o.defaultSelected]));
  assert.equal(options.length, 101);
  assert.deepEqual(options[0], ['', 'none', false]);
  assert.equal(TEXTURES.indexOf('baseball_playground'), 39, 'the default is the 40th texture');
  assert.deepEqual(options.slice(1).map((o) => o[0]), TEXTURES);
  for (const [value, text, marked] of options.slice(1)) {
    const words = value.split('_');
    assert.equal(text, words.map((w) => (/^[a-z]/.test(w) ? w[0].toUpperCase() + w.slice(1) : w)).join(' '), value);
    assert.equal(marked, false);
    if (value in SAMPLE_TEXTS) assert.equal(text, SAMPLE_TEXTS[value]);
  }
  assert.equal(await page.textContent('#skinpicker h2'), 'Photo skin (100 real textures)');
  assert.equal(await page.evaluate(() => document.querySelector('#skinpicker label').firstChild.textContent), 'Skin ');
}));

describe('first choice from the address', { concurrency: pagesAtOnce(5) }, () => {
  const cases = [
    ['no key: the default', '', 'baseball_playground', 'Baseball Playground'],
    ['empty value: the default', '?skin=', 'baseball_playground', 'Baseball Playground'],
    ['a texture', '?skin=gravel', 'gravel', 'Gravel'],
    ['repeated key: the first counts', '?skin=gravel&skin=asphalt_01', 'gravel', 'Gravel'],
    ['percent-encoded', '?theme=nord&skin=brick%5F4', 'brick_4', 'Brick 4'],
    ['other letter case: nothing selected', '?skin=Gravel', '', null],
    ['"none" is no value: nothing selected', '?skin=none', '', null],
  ];
  for (const [label, query, value, shown] of cases) {
    test(label, () => withPage(env, { query }, async (page, handle) => {
      const expected = value
        ? { value, index: TEXTURES.indexOf(value) + 1, shown, image: `url("../skins/${value}.jpg")`, size: 'cover' }
        : { value: '', index: -1, shown, image: '', size: '' };
      assert.deepEqual(await skinState(page), expected);
      const photos = value ? [`${env.player.origin}/skins/${value}.jpg`] : [];
      if (value) await until(() => photoRequests(handle).length > 0, 'the photo is asked for');
      assert.deepEqual(photoRequests(handle), photos);
    }));
  }
});

test('the photo request reaches the responder, which answers with the page: no photo shows', () =>
  withPage(env, {}, async (page, handle) => {
    const photo = `${env.player.origin}/skins/baseball_playground.jpg`;
    await until(() => handle.responses.some((r) => r.url === photo), 'the photo is answered');
    assert.deepEqual(handle.responses.filter((r) => r.url === photo),
      [{ url: photo, status: 200, type: 'text/html; charset=utf-8' }]);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('playerframe')).backgroundImage),
      `url("${photo}")`);
    const decodes = await page.evaluate((u) => new Promise((done) => {
      const img = new Image();
      img.onload = () => done(true);
      img.onerror = () => done(false);
      img.src = u;
    }), photo);
    assert.equal(decodes, false, 'the answer is no image');
  }));

test('later choices apply at once: none removes the photo, a texture brings one', () => withPage(env, {}, async (page, handle) => {
  await page.selectOption('#skin', '');
  assert.deepEqual(await skinState(page), { value: '', index: 0, shown: 'none', image: '', size: 'cover' });
  await page.selectOption('#skin', 'clay_roof_tiles_02');
  assert.deepEqual(await skinState(page),
    { value: 'clay_roof_tiles_02', index: 100, shown: 'Clay Roof Tiles 02', image: 'url("../skins/clay_roof_tiles_02.jpg")', size: 'cover' });
  await until(() => photoRequests(handle).some((u) => u.endsWith('/skins/clay_roof_tiles_02.jpg')), 'the new photo is asked for');
  await page.selectOption('#skin', { label: 'Gravel' });
  assert.equal((await skinState(page)).image, 'url("../skins/gravel.jpg")');
}));

test('"none" chosen on a page without a photo still sets the size', () => withPage(env, { query: '?skin=Gravel' }, async (page) => {
  assert.deepEqual(await skinState(page), { value: '', index: -1, shown: null, image: '', size: '' });
  await page.selectOption('#skin', '');
  assert.deepEqual(await skinState(page), { value: '', index: 0, shown: 'none', image: '', size: 'cover' });
}));
