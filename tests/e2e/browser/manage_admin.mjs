// An Administrator manages real listeners, accounts, ban and reserve entries and settings from
// the panel's pages, clicking through them as a person would. Listeners are told apart by their
// User-Agent; script payloads in a User-Agent and a listener's user name must show as text.
// Arguments: { base, user, password, payloadAgent, payloadUser, shots (folder) }.

import { run, args, check, equal } from './browser.mjs';

// Presses a submit button and waits until the answer has loaded.
async function press(page, value) {
  await Promise.all([page.waitForNavigation(), page.click(`input[value="${value}"]`)]);
}

const { base, user, password, payloadAgent, payloadUser, shots } = args();

// The listener table's row whose User-Agent cell is `agent`.
function row(page, agent) {
  return page.locator('tr.tableViewCol').filter({
    has: page.locator('td:nth-child(4)', { hasText: agent }),
  });
}

async function tick(page, agent) {
  await row(page, agent).locator('input[type=checkbox]').check();
}

// Reloads the listener table until `agent` is gone (a kick takes effect on the receiver's next
// pass).
async function waitGone(page, path, agent) {
  for (let i = 0; i < 50; i += 1) {
    await page.goto(base + path);
    if (await row(page, agent).count() === 0) {
      return;
    }
    await page.waitForTimeout(200);
  }
  throw new Error(`listener ${agent} is still listed`);
}

async function noScriptRan(page) {
  equal(await page.evaluate(() => window.__ran), undefined, `no payload ran on ${page.url()}`);
  equal(await page.locator('img[src="x"]').count(), 0, `no element was planted on ${page.url()}`);
}

await run('administrator manages the server', async ({ page }) => {
  page.on('dialog', (dialog) => { throw new Error(`dialog opened: ${dialog.message()}`); });

  // Every listener, the payloads as text.
  await page.goto(`${base}/admin/listeners`);
  for (const agent of [payloadAgent, 'ban-ip', 'ban-net', 'mpg123', 'reserve-me', 'move-me']) {
    equal(await row(page, agent).count(), 1, `row of ${agent}`);
  }
  check((await row(page, payloadAgent).locator('td:nth-child(3)').textContent()) === payloadUser,
        'the user name shows as text');
  await noScriptRan(page);
  await page.screenshot({ path: `${shots}/admin-listeners.png`, fullPage: true });

  // Sorting by connect time is remembered in the session.
  await Promise.all([page.waitForNavigation(), page.click('a:text("Connect Time")')]);
  await page.goto(`${base}/admin/listeners`);
  check(page.url().endsWith('/admin/listeners'), 'plain address');

  // The detail page: the credentials of the raw request are hidden.
  await Promise.all([page.waitForNavigation(),
                     row(page, payloadAgent).locator('a[href^="/admin/receiver/"]').click()]);
  const details = await page.textContent('#displayArea');
  check(details.includes(payloadAgent), 'the detail page shows the agent as text');
  check(/Authorization: \(hidden\)/.test(details), 'the credentials are hidden');
  check(/Proxy-Authorization: \(hidden\)/.test(details),
        `the proxy credentials are hidden: ${details}`);
  check(!details.includes('Basic ') && !details.includes('cHJveHk6'),
        'no credentials on the detail page');
  check(details.includes('pass=***') && !details.includes('hunter2'),
        `the query's password is masked: ${details}`);
  await noScriptRan(page);
  await page.screenshot({ path: `${shots}/admin-receiver.png`, fullPage: true });

  // VIP for a listener with credentials makes an account; without, a reserve entry.
  await page.goto(`${base}/admin/listeners`);
  await tick(page, payloadAgent);
  await tick(page, 'reserve-me');
  await press(page, 'VIP');
  await noScriptRan(page);

  // Move to the second mount.
  await tick(page, 'move-me');
  await page.selectOption('select[name="destStationId"]', { label: '/second' });
  await press(page, 'Move To:');
  for (let i = 0; i < 25; i += 1) {
    await page.goto(`${base}/admin/listeners`);
    if ((await row(page, 'move-me').locator('td:nth-child(2)').textContent()).startsWith('/second')) {
      break;
    }
    await page.waitForTimeout(200);
  }
  equal(await row(page, 'move-me').locator('td:nth-child(2)').textContent(), '/second',
        'the moved listener is on the second mount');

  // Kick and the three bans.
  for (const [agent, button] of [[payloadAgent, 'Kick'], ['ban-ip', 'Ban'], ['ban-net', 'Ban Net'],
                                 ['mpg123', 'Ban User Agent']]) {
    await page.goto(`${base}/admin/listeners`);
    await tick(page, agent);
    await press(page, button);
    await waitGone(page, '/admin/listeners', agent);
  }

  // The ban and reserve lists show the new entries; the account list the VIP account as text.
  await page.goto(`${base}/admin/users?m=b`);
  const bans = await page.textContent('#displayArea');
  for (const entry of ['127.0.0.5', '127.0.1.0/24', 'mpg123']) {
    check(bans.includes(entry), `ban entry ${entry}`);
  }
  await page.screenshot({ path: `${shots}/admin-bans.png`, fullPage: true });
  await page.goto(`${base}/admin/users?m=v`);
  check((await page.textContent('#displayArea')).includes('127.0.0.9'), 'reserve entry');
  await page.goto(`${base}/admin/users`);
  check((await page.textContent('#displayArea')).includes(payloadUser), 'the VIP account');
  await noScriptRan(page);
  await page.screenshot({ path: `${shots}/admin-users.png`, fullPage: true });

  // A Mount Manager for the first mount, created on its Users tab...
  await page.goto(`${base}/admin/stream/1/users`);
  await press(page, 'Create');
  equal(await page.inputValue('select[name="group"]'), '5', 'a mount tab starts at Mount Source');
  await page.screenshot({ path: `${shots}/admin-new-mount-account.png`, fullPage: true });
  await page.fill('input[name="username"]', 'keeper');
  await page.fill('input[name="password"]', 'keeperpw');
  await page.fill('input[name="password-confirm"]', 'keeperpw');
  await page.selectOption('select[name="group"]', { label: 'Mount Manager' });
  await press(page, 'Create');
  check(page.url().endsWith('/admin/stream/1/users'), 'back on the list');
  check((await page.textContent('#displayArea')).includes('keeper'), 'keeper is listed');

  // ...and given the second mount through its access list.
  await page.goto(`${base}/admin/users?u=keeper`);
  await page.selectOption('select[name="property_list"]', '2');
  await press(page, 'Edit Access');
  await press(page, 'Create');
  await page.fill('input[name="target"]', '*');
  await page.selectOption('select[name="type"]', { label: 'All' });
  await press(page, 'Create');
  check(page.url().endsWith('/admin/users?u=keeper'), 'back on the account form');
  await page.screenshot({ path: `${shots}/admin-user-form.png`, fullPage: true });

  // An account edited and deleted.
  await page.goto(`${base}/admin/users`);
  await press(page, 'Create');
  equal(await page.inputValue('select[name="group"]'), '6', 'the server-wide page starts at Listener');
  await page.fill('input[name="username"]', 'gone');
  await page.fill('input[name="password"]', 'gonepw');
  await page.fill('input[name="password-confirm"]', 'gonepw');
  await page.selectOption('select[name="group"]', { label: 'Listener' });
  await press(page, 'Create');
  await Promise.all([page.waitForNavigation(), page.click('a[href="?u=gone"]')]);
  await page.selectOption('select[name="group"]', { label: 'Statistics' });
  await press(page, 'Save');
  const gone = page.locator('tr.tableViewCol', { hasText: 'gone' });
  equal(await gone.locator('td:nth-child(2)').textContent(), 'Statistics', 'edited group');
  await gone.locator('input[type=checkbox]').check();
  await press(page, 'Delete');
  equal(await page.locator('tr.tableViewCol', { hasText: 'gone' }).count(), 0, 'deleted');

  // A ban entry added and deleted by hand on a mount's Bans tab.
  await page.goto(`${base}/admin/stream/1/bans`);
  await press(page, 'Create');
  await page.fill('input[name="target"]', '10.1.2.3');
  await page.selectOption('select[name="type"]', { label: 'IP' });
  await press(page, 'Create');
  check(page.url().endsWith('/admin/stream/1/bans'), 'back on the Bans tab');
  await page.locator('input[name="10.1.2.3"]').check();
  await press(page, 'Delete');
  equal(await page.locator('input[name="10.1.2.3"]').count(), 0, 'the hand-made ban is gone');

  // Settings: a server key and a key of the second mount added through Add Entry.
  for (const [path, key, value] of [['/admin/configure', 'Hostname', 'radio.example'],
                                    ['/admin/stream/2/configure', 'UserMax', '1']]) {
    await page.goto(base + path);
    await page.click('input[value="Add Entry"]');
    await page.selectOption('#newVariableName', key);
    await page.click('input[value="Add Field"]');
    await page.fill(`input[name="${key}"]`, value);
    await page.click('input[value="Done"]');
    await Promise.all([page.waitForNavigation(), page.click('#saveButton')]);
    const shown = page.locator('tr.tableViewCol', { hasText: key }).locator('input');
    equal(await shown.inputValue(), value, `${key} is saved`);
    await page.screenshot({ path: `${shots}/admin-settings-${key}.png`, fullPage: true });
  }
  await noScriptRan(page);
}, { timeoutMs: 200000, contextOptions: { httpCredentials: { username: user, password } } });
