// The administrator's page in a real browser, against a practice server started for this file
// with a workstation enrolled under a hostile name before the browser starts.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, startPracticeServer } from './practice.mjs';

const password = 'a long enough admin password';
// What a workstation may call itself; the page must show it and run none of it.
const hostileName = '<script>window.__velmarinInjected = "name"</script>';
const hostileHwid = '<img src=x onerror="window.__velmarinInjected = \'hwid\'">';
const hostileHint = `dr "A" & 'B'`;

// The page's section headings in page order; the graphics cards show only where the server has a
// card arrangement.
const headings = ['Enrolment code', 'This server', 'Models', 'Graphics cards', 'Updates',
  'Administrator password', 'Workstations', 'Sharing', 'Recent activity'];
const optional = new Set(['Graphics cards']);

describe('the admin page', () => {
  let server;
  let browser;
  let page;
  let device;
  // Every request the browser made, and every dialog a page tried to open.
  const requests = [];
  const dialogs = [];

  const admin = () => `${server.adminOrigin}/admin`;
  const onlyTheAdminAddress = () => {
    assert.ok(requests.length > 0);
    for (const url of requests) {
      assert.equal(new URL(url).origin, server.adminOrigin, url);
    }
  };

  // Submits a form of the page and gives the page load it ends in, after the 303 back.
  async function submit(button) {
    const [response] = await Promise.all([
      page.waitForNavigation({ waitUntil: 'load' }),
      button.click(),
    ]);
    return response;
  }

  const workstationRow = () =>
    page.locator('tr', { has: page.locator('span.id', { hasText: device }) });

  before(async () => {
    server = await startPracticeServer({
      password,
      models: [
        { id: 'speech-a', file_name: 'speech-a.bin', kind: 0, installed: true },
        { id: 'instruct-a', file_name: 'instruct-a.gguf', kind: 1, installed: true },
      ],
    });
    device = await server.enrol({ name: hostileName, hwid: hostileHwid, hint: hostileHint });
    browser = await launchBrowser({
      origin: server.adminOrigin,
      password,
      permissions: ['clipboard-read', 'clipboard-write'],
    });
    browser.context.on('request', (request) => requests.push(request.url()));
    page = await browser.context.newPage();
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      dialog.dismiss().catch(() => {});
    });
  });

  after(async () => {
    await browser?.close();
    if (server) {
      assert.equal(await server.stop(), 0, 'the server stops cleanly');
    }
  });

  it('signs in with Basic credentials, and nothing it asks for leaves the admin address',
    async () => {
      const wrong = `Basic ${Buffer.from('admin:not the password').toString('base64')}`;
      for (const headers of [{}, { authorization: wrong }]) {
        const refused = await fetch(admin(), { headers });
        assert.equal(refused.status, 401);
        assert.match(refused.headers.get('www-authenticate') ?? '', /^Basic /);
      }
      const response = await page.goto(admin(), { waitUntil: 'load' });
      assert.equal(response.status(), 200);
      assert.equal(await page.locator('code.code').textContent(), server.code);
      onlyTheAdminAddress();
    });

  it('shows the workstation name, machine and hint as text, and runs none of them', async () => {
    const row = workstationRow();
    assert.equal(await row.count(), 1);
    assert.equal(await row.locator('strong').first().textContent(), hostileName);
    assert.equal(await row.locator('td.id').textContent(), hostileHwid);
    assert.ok((await row.textContent()).includes(hostileHint), await row.textContent());
    const injected = await page.evaluate(() => ({
      flag: window.__velmarinInjected ?? null,
      scripts: document.scripts.length,
      images: document.images.length,
    }));
    assert.deepEqual(injected, { flag: null, scripts: 1, images: 0 });
    assert.deepEqual(dialogs, []);
    const loaded = requests.map((url) => new URL(url).pathname);
    assert.ok(!loaded.some((path) => path.endsWith('/x')), loaded.join('\n'));
  });

  it('has its section headings in order', async () => {
    const found = (await page.locator('main h2').allTextContents())
      .map((text) => text.replace(/\s+/g, ' ').trim());
    const shown = JSON.stringify(found);
    const positions = found.map(
      (text) => headings.findIndex((h) => text === h || text.startsWith(`${h} `)));
    assert.ok(!positions.includes(-1), `a heading the page should not have among ${shown}`);
    assert.deepEqual(positions, [...positions].sort((a, b) => a - b), shown);
    assert.equal(new Set(positions).size, positions.length, shown);
    for (const [n, heading] of headings.entries()) {
      assert.ok(optional.has(heading) || positions.includes(n), `${heading} in ${shown}`);
    }
  });

  it('copies the enrolment code, says so, and goes back to Copy', async () => {
    const copy = page.locator('code.code + button.copy');
    assert.equal(await copy.textContent(), 'Copy');
    await copy.click();
    await page.waitForFunction(
      () => document.querySelector('code.code + button.copy')?.textContent === 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), server.code);
    await page.waitForFunction(
      () => document.querySelector('code.code + button.copy')?.textContent === 'Copy');
    assert.equal(await copy.getAttribute('class'), 'copy');
  });

  it('revokes a workstation: the page comes back with the row revoked and no form in it',
    async () => {
      await page.goto(admin(), { waitUntil: 'load' });
      const response = await submit(workstationRow().locator('button', { hasText: 'Revoke' }));
      assert.equal(response.status(), 200);
      assert.equal(response.request().redirectedFrom()?.method(), 'POST');
      const row = workstationRow();
      assert.equal(await row.getAttribute('class'), 'revoked');
      assert.equal(await row.locator('.badge').textContent(), 'revoked');
      assert.equal(await row.locator('form').count(), 0);
    });

  it('withholds an instruct model: Save posts and the page comes back with the box clear',
    async () => {
      await page.goto(admin(), { waitUntil: 'load' });
      const offer = (id) => page.locator(`form[action="/admin/models/${id}/offer"]`);
      const box = (id) => offer(id).locator('input[type="checkbox"][name="offer"]');
      assert.equal(await box('instruct-a').isChecked(), true);
      await box('instruct-a').uncheck();
      const response = await submit(offer('instruct-a').locator('button', { hasText: 'Save' }));
      assert.equal(response.status(), 200);
      assert.equal(response.request().redirectedFrom()?.method(), 'POST');
      assert.equal(await box('instruct-a').isChecked(), false);
      assert.equal(await box('speech-a').isChecked(), true);
    });

  it('asked nothing of any other address on any page load', () => {
    onlyTheAdminAddress();
    assert.deepEqual(dialogs, []);
  });
});
