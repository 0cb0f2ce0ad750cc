// The address that a first run prints: without credentials the panel challenges the browser;
// with the address's own credentials the administration area opens in the page template, styled
// by its stylesheet and showing its images.
// Arguments: { address, screenshot }.

import { run, args, check, equal } from './browser.mjs';

const { address, screenshot } = args();
const origin = address.replace(/\/\/[^@]*@/, '//').replace(/\/admin$/, '');

await run('first run address', async ({ page }) => {
  // Without credentials the area answers with the challenge and its 401 page. (Asked outside
  // the page: a headless browser without credentials turns a challenge into a failed load.)
  const challenge = await page.request.get(`${origin}/admin`);
  equal(challenge.status(), 401, 'status without credentials');
  check(/^Digest realm="Quillmoor Server"/.test(challenge.headers()['www-authenticate'] ?? ''),
        `the answer challenges the browser: ${challenge.headers()['www-authenticate']}`);
  check((await challenge.text()).includes('You must autheticate to use the Administration panel.'),
        'the 401 page');

  const opened = await page.goto(address);
  equal(opened.status(), 200, 'status of the area');
  equal(await page.title(), 'Quillmoor Multimedia Server - Administration Panel', 'title');
  // No mount yet: the streams overview offers to create one.
  equal(await page.textContent('.tabView #selected'), 'Streams', 'selected tab');
  equal(await page.locator('input[name="addr"]').count(), 1, 'the address box of Create');
  // The browser answered the challenge with the address's credentials: the area knows the
  // administrator by name and shows the list that only administrators get.
  const bar = await page.textContent('.pageBar');
  check(bar.startsWith('Welcome admin!'), `status bar: ${bar}`);
  equal(await page.textContent('#siteMenuItemSelected > a'), 'Admin', 'selected menu item');
  equal(await page.locator('.headerBar a[href="/admin/log"]').count(), 1,
        'an administrator has the admin drop-down list');

  // The stylesheet shapes the frame and both header images load.
  const look = await page.evaluate(() => {
    const style = (selector, property) =>
      getComputedStyle(document.querySelector(selector)).getPropertyValue(property);
    return {
      body: style('body', 'background-color'),
      header: style('.headerBar', 'background-color'),
      footer: style('.footerBar', 'background-color'),
      dropdown: style('.siteMenu ul', 'display'),
      images: [...document.images].map((image) => `${image.alt}:${image.naturalWidth}x${image.naturalHeight}`),
      // Linked ones: the player's library adds a style element of its own.
      sheets: [...document.styleSheets].filter((sheet) => sheet.href).length,
    };
  });
  equal(look.sheets, 1, 'stylesheets');
  equal(look.body, 'rgb(184, 184, 255)', 'page background');
  equal(look.header, 'rgb(13, 13, 31)', 'header bar');
  equal(look.footer, 'rgb(16, 16, 68)', 'footer bar');
  equal(look.dropdown, 'none', 'drop-down list hidden until hovered');
  equal(look.images.join(' '), 'Quill:96x87 moor:126x30', 'header images');

  await page.hover('#siteMenuItemSelected');
  equal(await page.evaluate(() =>
    getComputedStyle(document.querySelector('#siteMenuItemSelected ul')).display), 'block',
        'hovering Admin opens its drop-down list');
  await page.screenshot({ path: screenshot });
});
