// The README's first steps in the panel. Step "setup": open the printed address, create the mount
// on the Streams tab and its source account on the mount's Users tab, as the README says, leaving
// the group box as it comes. Step "listener": the Listeners tab shows the player that listens.
// Step "source": the source account opens the panel with its own name and password and sees only
// its mount's pages.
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
    equal(await page.locator('select[name="group"] option:checked').textContent(), group,
          'the group box starts at the group the README names');
    await press(page, 'Create');
    const listed = page.locator('tr.tableViewCol', { hasText: user });
    equal(await listed.locator('td:nth-child(2)').textContent(), group, 'the account is listed');
  } else if (step === 'source') {
    await page.goto(address.replace(/\/\/admin:[^@]*@/, `//${user}:${password}@`));
    const tabs = await page.textContent('.tabView');
    check(tabs.includes('Stats') && tabs.includes('Listeners'), `the mount's tabs: ${tabs}`);
    check(!tabs.includes('Streams') && !tabs.includes('Settings'), 'no server-wide pages');
    const body = await page.textContent('body');
    check(body.includes(`Welcome ${user}!`) && body.includes(`${mount.slice(1)} is online`),
          `the page of ${mount}: ${body}`);
  } else {
    await page.goto(address.replace(/\/admin$/, '/admin/listeners'));
    const rows = page.locator('tr.tableViewCol').filter({
      has: page.locator('td:nth-child(4)', { hasText: agent }),
    });
    equal(await rows.count(), 1, `the player (${agent}) is listed`);
    check((await rows.locator('td:nth-child(2)').textContent()) === mount, 'on the mount');
  }
  await page.screenshot({ path: screenshot, fullPage: true });
}, { timeoutMs: 150000 });
