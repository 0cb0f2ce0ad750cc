// The README's first steps in the panel. Step "setup": open the printed address, create the mount
// on the Streams tab and its source account on the mount's Users tab, as the README says. Step
// "listener": the Listeners tab shows the player that listens.
// Arguments: { step, address, mount, user, password, group, agent, screenshot }.

import { run, args, check, equal } from './browser.mjs';

const { step, address, mount, user, password, group, agent, screenshot } = args();

async function press(page, value) {
  await Promise.all([page.waitForNavigation(), page.click(`input[value="${value}"]`)]);
}

await run(`first steps: ${step}`, async ({ page }) => {
  if (step === 'setup') {
    await page.goto(address);
    await page.fill('input[name="addr"]', mount);
    await press(page, 'Create');
    await Promise.all([page.waitForNavigation(), page.click(`a:text-is("${mount}")`)]);
    await Promise.all([page.waitForNavigation(), page.click('.tabView a:text-is("Users")')]);
    await press(page, 'Create');
    await page.fill('input[name="username"]', user);
    await page.fill('input[name="password"]', password);
    await page.fill('input[name="password-confirm"]', password);
    await page.selectOption('select[name="group"]', { label: group });
    await press(page, 'Create');
    const listed = page.locator('tr.tableViewCol', { hasText: user });
    equal(await listed.locator('td:nth-child(2)').textContent(), group, 'the account is listed');
  } else {
    await page.goto(address.replace(/\/admin$/, '/admin/listeners'));
    const rows = page.locator('tr.tableViewCol').filter({
      has: page.locator('td:nth-child(4)', { hasText: agent }),
    });
    equal(await rows.count(), 1, `the player (${agent}) is listed`);
    check((await rows.locator('td:nth-child(2)').textContent()) === mount, 'on the mount');
  }
  await page.screenshot({ path: screenshot, fullPage: true });
}, { timeoutMs: 60000 });
