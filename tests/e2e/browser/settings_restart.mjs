// A mount's Configure page left open in the browser across a restart of the server that drew
// other node ids for its keys: saved unchanged, it changes nothing and comes back as the settings
// now stand, with the message; saved from there, it works.
// Arguments: { base, user, password, path, drawn (the page's HTML as drawn before the restart),
// screenshot }.

import { run, args, check, equal } from './browser.mjs';

const { base, user, password, path, drawn, screenshot } = args();

// The form's rows: each key shown with its field's name (a node id) and value.
function rows(page) {
  return page.$$eval('#configForm tr', (trs) => Object.fromEntries(trs
    .filter((tr) => tr.querySelector('td.tableViewIndex'))
    .map((tr) => {
      const input = tr.querySelector('input');
      return [tr.querySelector('td.tableViewIndex').textContent, [input.name, input.value]];
    })));
}

async function save(page) {
  await Promise.all([page.waitForNavigation(), page.click('#saveButton')]);
}

await run('settings page open across a restart', async ({ page }) => {
  await page.goto(base + path);
  const now = await rows(page);
  // The page as the browser still shows it from before the restart.
  await page.route(base + path, (route) => route.fulfill({
    contentType: 'text/html; charset=UTF-8', body: drawn,
  }), { times: 1 });
  await page.goto(base + path);
  const before = await rows(page);
  equal(JSON.stringify(Object.keys(before)), JSON.stringify(Object.keys(now)), 'the same keys');
  check(Object.keys(now).some((key) => before[key][0] !== now[key][0]),
        'the restart drew other ids for them');

  await save(page);
  check((await page.textContent('#formNotice')).startsWith('Nothing was changed: this form was ' +
        'drawn before the configuration changed'), 'the page says nothing was changed');
  equal(JSON.stringify(await rows(page)), JSON.stringify(now), 'every key keeps its value');
  await page.screenshot({ path: screenshot, fullPage: true });

  await page.fill(`input[name="${now.Public[0]}"]`, '1');
  await save(page);
  equal(await page.locator('#formNotice').count(), 0, 'no message after a save of the new form');
  equal(JSON.stringify(await rows(page)),
        JSON.stringify({ ...now, Public: [now.Public[0], '1'] }), 'Public alone changed');
}, { contextOptions: { httpCredentials: { username: user, password } } });
