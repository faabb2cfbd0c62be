import { test } from 'node:test';
import assert from 'node:assert/strict';

import { css, openPage, pagesUnderTest, screenshot } from './harness.mjs';

const NONE = { configured: false, masked: '' };
const CONFIG = {
  doubao_app_key: { configured: true, masked: 'abcd…' },
  doubao_access_key: NONE,
  ark_api_key: { configured: true, masked: '<redacted>' },
  launch_at_login: true,
};
const NOT_REDEEMED = { err: '未激活邀请码' };

const pages = pagesUnderTest();

const VOCAB = {
  hotwords: ['张三', 'Dictova'],
  replacements: [{ heard: '豆包', written: 'Doubao', match_case: false }],
  tokens_used: 4,
  token_limit: 100,
};
const VOCAB_DEFAULTS = {
  get_vocabulary: { ok: { hotwords: [], replacements: [], tokens_used: 0, token_limit: 100 } },
  set_vocabulary: { ok: { hotwords: [], replacements: [], tokens_used: 0, token_limit: 100 } },
  get_preferences: { ok: { hold_threshold_ms: 400, hold_threshold_min: 200, hold_threshold_max: 3000 } },
  set_preferences: { ok: { hold_threshold_ms: 400, hold_threshold_min: 200, hold_threshold_max: 3000 } },
  list_microphones: { ok: { devices: [{ id: '', name: '系统默认', present: true }], chosen: '' } },
  start_level_meter: { ok: { device: '内置麦克风' } },
  read_level: { ok: { peak: 0 } },
  stop_level_meter: { ok: null },
  watch_microphones: { ok: { watching: true } },
};
const MICROPHONE_CALLS = new Set(['list_microphones', 'start_level_meter', 'read_level', 'stop_level_meter', 'watch_microphones']);

const open = (answers, options = {}) =>
  openPage(pages, 'settings.html', { viewport: { width: 480, height: 560 }, answers: { ...VOCAB_DEFAULTS, ...answers }, ...options });

async function keyRows(page) {
  return page.evaluate(() =>
    [
      ['doubao-app-key', 'badge-app-key'],
      ['doubao-access-key', 'badge-access-key'],
      ['ark-api-key', 'badge-ark-key'],
    ].map(([input, badge]) => {
      const el = document.getElementById(input);
      const shown = getComputedStyle(document.getElementById(badge)).display !== 'none';
      return { value: el.value, placeholder: el.placeholder, badge: shown };
    }),
  );
}

async function status(ui) {
  return { text: await ui.text('#status'), class: await ui.page.getAttribute('#status', 'class') };
}

test('load applies the masked configuration; no balance keeps the default invite hint', async () => {
  const ui = await open({ get_config: { ok: CONFIG }, get_credits: NOT_REDEEMED });
  const { page } = ui;
  await page.waitForFunction(() => document.getElementById('launch-at-login').checked);
  assert.deepEqual(await keyRows(page), [
    { value: '', placeholder: 'abcd…(留空表示不修改)', badge: true },
    { value: '', placeholder: '留空表示不修改', badge: false },
    { value: '', placeholder: '<redacted>(留空表示不修改)', badge: true },
  ]);
  await page.waitForFunction(() => window.__stub.calls.filter((c) => c.name.startsWith('get_')).length === 5);
  assert.deepEqual((await ui.calls()).filter((c) => !MICROPHONE_CALLS.has(c.name)).map((c) => [c.name, c.args]), [
    ['get_config', {}],
    ['get_credits', {}],
    ['get_desktop', {}],
    ['get_vocabulary', {}],
    ['get_preferences', {}],
  ]);
  // Outside the running app there is no desktop to show.
  assert.equal(await page.isVisible('#desktop-card'), false);
  assert.equal(await page.isVisible('#badge-invite'), false);
  assert.equal(
    await ui.text('#invite-hint'),
    '没有火山密钥也能用:填邀请码,识别与润色走「Dictova」服务端,按额度计。填了密钥则密钥优先。',
  );
  assert.equal(await ui.text('#status'), '');
  for (const id of ['#doubao-app-key', '#doubao-access-key', '#ark-api-key', '#invite-code']) {
    assert.equal(await page.getAttribute(id, 'autocomplete'), 'off', id);
  }
  assert.equal(await page.getAttribute('#invite-code', 'spellcheck'), 'false');
  assert.equal(await page.title(), 'Dictova · 设置');
  await ui.close();
});

test('a failed read of the configuration is shown; a known balance is shown', async () => {
  const ui = await open({
    get_config: { err: 'boom' },
    get_credits: { ok: { code_masked: 'DV-AB**-<i>', credits_remaining: 99.7 } },
  });
  const { page } = ui;
  await page.waitForFunction(() => document.getElementById('status').textContent !== '');
  await page.waitForSelector('#badge-invite.on');
  assert.deepEqual(await status(ui), { text: '读取配置失败:boom', class: 'status err' });
  assert.equal(await ui.text('#invite-hint'), '已激活 DV-AB**-<i> · 剩余额度 99 credits');
  assert.equal(await page.locator('#invite-hint i').count(), 0);
  await ui.close();
});

test('save sends the inputs untrimmed and the switch, then empties the inputs', async () => {
  const saved = { ...CONFIG, doubao_access_key: { configured: true, masked: ' sec…' }, launch_at_login: false };
  const ui = await open({
    get_config: { ok: CONFIG },
    get_credits: NOT_REDEEMED,
    set_config: [{ ok: saved }, { err: '保存配置失败:写入 config.json 失败: No space left on device' }],
  });
  const { page } = ui;
  await page.waitForFunction(() => document.getElementById('launch-at-login').checked);

  // The switch alone saves nothing.
  await page.click('#launch-at-login');
  assert.equal((await ui.calls('set_config')).length, 0);

  await page.fill('#doubao-access-key', ' secret ');
  await page.click('#save-btn');
  await page.waitForSelector('#status.ok');
  assert.deepEqual((await ui.calls('set_config')).map((c) => c.args), [
    { launchAtLogin: false, doubaoAppKey: '', doubaoAccessKey: ' secret ', arkApiKey: '' },
  ]);
  assert.deepEqual(await keyRows(page), [
    { value: '', placeholder: 'abcd…(留空表示不修改)', badge: true },
    { value: '', placeholder: ' sec…(留空表示不修改)', badge: true },
    { value: '', placeholder: '<redacted>(留空表示不修改)', badge: true },
  ]);
  assert.equal(await page.isChecked('#launch-at-login'), false);
  assert.equal(await ui.text('#status'), '已保存,下次开始录音生效');
  assert.equal(await css(page, '#status', 'color'), 'rgb(52, 199, 89)');

  // A failed save keeps what was typed.
  await page.fill('#ark-api-key', 'ark-new');
  await page.click('#save-btn');
  await page.waitForSelector('#status.err');
  assert.deepEqual(await status(ui), {
    text: '保存失败:保存配置失败:写入 config.json 失败: No space left on device',
    class: 'status err',
  });
  assert.equal(await page.inputValue('#ark-api-key'), 'ark-new');
  assert.equal(await css(page, '#status', 'color'), 'rgb(255, 59, 48)');
  await ui.close();
});

test('vocabulary: hotwords with their share of the limit, rules added and removed, a refusal saves nothing', async () => {
  const ui = await open({
    get_config: { ok: CONFIG },
    get_credits: NOT_REDEEMED,
    get_vocabulary: { ok: VOCAB },
    set_vocabulary: [
      { err: '热词太多:约占 130 个词元,识别服务最多收 100 个,请删掉一些再保存' },
      { ok: { ...VOCAB, hotwords: ['张三', 'Dictova', '李四'], tokens_used: 6 } },
    ],
    set_config: { ok: CONFIG },
  });
  const { page } = ui;
  await page.waitForFunction(() => document.getElementById('hotwords').value !== '');
  assert.equal(await page.inputValue('#hotwords'), '张三\nDictova');
  assert.equal(await ui.text('#hotword-usage'), '已用约 4 / 100 个词元');
  assert.deepEqual(
    await page.$$eval('#rules .rule', (rows) => rows.map((r) => [r.querySelector('.rule-heard').value, r.querySelector('.rule-written').value])),
    [['豆包', 'Doubao']],
  );

  await ui.answer({ measure_hotwords: { ok: { tokens_used: 6, token_limit: 100 } } });
  await page.fill('#hotwords', '张三\n\n Dictova \n李四');
  await page.waitForFunction(() => document.getElementById('hotword-usage').textContent.includes('6'));
  assert.deepEqual((await ui.calls('measure_hotwords')).at(-1).args, { hotwords: ['张三', 'Dictova', '李四'] });
  await ui.answer({ measure_hotwords: { ok: { tokens_used: 130, token_limit: 100 } } });
  await page.fill('#hotwords', '很多很多');
  await page.waitForSelector('#hotword-usage.err');
  assert.equal(await ui.text('#hotword-usage'), '超出识别服务的上限:约 130 / 100 个词元,请删掉一些');

  // A rule added, an empty one left alone, the first removed and re-added with case kept.
  await page.click('#add-rule');
  await page.click('#add-rule');
  await page.locator('#rules .rule').nth(1).locator('.rule-heard').fill('us');
  await page.locator('#rules .rule').nth(1).locator('.rule-written').fill('US');
  await page.locator('#rules .rule').nth(1).locator('.rule-case').check();

  await page.click('#save-btn');
  await page.waitForSelector('#status.err');
  assert.equal(await ui.text('#status'), '保存失败:热词太多:约占 130 个词元,识别服务最多收 100 个,请删掉一些再保存');
  assert.equal((await ui.calls('set_config')).length, 0);
  assert.deepEqual((await ui.calls('set_vocabulary'))[0].args, {
    hotwords: ['很多很多'],
    replacements: [
      { heard: '豆包', written: 'Doubao', matchCase: false },
      { heard: 'us', written: 'US', matchCase: true },
    ],
  });

  await page.fill('#hotwords', '张三\nDictova\n李四');
  await page.fill('#hold-threshold', '650');
  await page.click('#save-btn');
  await page.waitForSelector('#status.ok');
  assert.equal((await ui.calls('set_config')).length, 1);
  assert.deepEqual((await ui.calls('set_preferences')).map((c) => c.args), [{ holdThresholdMs: 650, microphone: '', duckOtherAudio: false }]);
  assert.equal(await page.inputValue('#hotwords'), '张三\nDictova\n李四');
  assert.equal(await ui.text('#hotword-usage'), '已用约 6 / 100 个词元');
  await screenshot(page, 'settings-vocabulary');
  await ui.close();
});

test('microphone: the list with the system default first, live updates, the meter open only while visible', async () => {
  const HEADSET = { id: 'alsa_input.usb-headset', name: 'USB 耳机', present: true };
  const BUILTIN = { id: 'alsa_input.pci-builtin', name: '内置麦克风', present: true };
  const ui = await open({
    get_config: { ok: CONFIG },
    get_credits: NOT_REDEEMED,
    get_preferences: { ok: { hold_threshold_ms: 400, hold_threshold_min: 200, hold_threshold_max: 3000, microphone: HEADSET.id } },
    list_microphones: { ok: { devices: [{ id: '', name: '系统默认', present: true }, BUILTIN, HEADSET], chosen: HEADSET.id } },
    read_level: { ok: { peak: 0.25 } },
    set_config: { ok: CONFIG },
  });
  const { page } = ui;
  const options = () => page.$$eval('#microphone option', (os) => os.map((o) => [o.value, o.textContent]));
  await page.waitForFunction(() => document.getElementById('microphone').options.length === 3);
  assert.deepEqual(await options(), [['', '系统默认'], [BUILTIN.id, '内置麦克风'], [HEADSET.id, 'USB 耳机']]);
  assert.equal(await page.inputValue('#microphone'), HEADSET.id);
  await page.waitForFunction(() => document.getElementById('level-fill').style.width === '50%');
  assert.deepEqual((await ui.calls('start_level_meter')).map((c) => c.args), [{ id: HEADSET.id }]);
  assert.equal(await ui.text('#microphone-note'), '');

  assert.deepEqual((await ui.calls('watch_microphones')).map((c) => c.args), [{ on: true }]);

  // Unplugged while the page is open: the app's event brings the new list (nothing is asked
  // before it); still chosen, marked, and said so.
  await ui.answer({
    list_microphones: {
      ok: { devices: [{ id: '', name: '系统默认', present: true }, BUILTIN, { ...HEADSET, name: HEADSET.id, present: false }], chosen: HEADSET.id },
    },
  });
  const listed = (await ui.calls('list_microphones')).length;
  await page.waitForTimeout(300);
  assert.equal((await ui.calls('list_microphones')).length, listed, 'the list is asked for only when the app says it changed');
  await page.evaluate(() => window.dictova.__deliver('microphones-changed', '{}'));
  await page.waitForFunction(() => document.getElementById('microphone-note').textContent !== '', null, { timeout: 5000 });
  assert.equal(await ui.text('#microphone-note'), '所选麦克风不在,已用默认麦克风');
  assert.deepEqual((await options())[2], [HEADSET.id, `${HEADSET.id}(未连接)`]);

  // Another device chosen: the meter follows it; saving sends it.
  await page.selectOption('#microphone', BUILTIN.id);
  await page.click('#duck-other-audio');
  await page.waitForFunction(() => window.__stub.calls.filter((c) => c.name === 'start_level_meter').length === 2);
  assert.deepEqual((await ui.calls('start_level_meter')).at(-1).args, { id: BUILTIN.id });
  await page.click('#save-btn');
  await page.waitForSelector('#status.ok');
  assert.deepEqual((await ui.calls('set_preferences')).map((c) => c.args), [{ holdThresholdMs: 400, microphone: BUILTIN.id, duckOtherAudio: true }]);

  // Hidden: the meter's stream is closed and nothing more is read; shown again: reopened.
  const setVisibility = (state) =>
    page.evaluate((s) => {
      Object.defineProperty(document, 'visibilityState', { value: s, configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    }, state);
  await setVisibility('hidden');
  await page.waitForFunction(() => window.__stub.calls.some((c) => c.name === 'stop_level_meter'));
  const reads = (await ui.calls('read_level')).length;
  await page.waitForTimeout(400);
  assert.equal((await ui.calls('read_level')).length, reads);
  assert.equal(await page.evaluate(() => document.getElementById('level-fill').style.width), '0%');
  await setVisibility('visible');
  await page.waitForFunction(() => window.__stub.calls.filter((c) => c.name === 'start_level_meter').length === 3);
  assert.deepEqual((await ui.calls('watch_microphones')).map((c) => c.args), [{ on: true }, { on: false }, { on: true }]);
  await screenshot(page, 'settings-microphone');
  await ui.close();
});

test('a second click while saving sends nothing more', async () => {
  const ui = await open({ get_config: { ok: CONFIG }, get_credits: NOT_REDEEMED, set_config: { ok: CONFIG, hold: true } });
  const { page } = ui;
  await page.click('#save-btn');
  assert.equal(await page.isDisabled('#save-btn'), true);
  await page.locator('#save-btn').dispatchEvent('click');
  await ui.release();
  await page.waitForSelector('#status.ok');
  assert.equal((await ui.calls('set_config')).length, 1);
  assert.equal(await page.isDisabled('#save-btn'), false);
  await ui.close();
});

test('redeem: a failure keeps the code, a success clears it and shows the balance', async () => {
  const ui = await open({
    get_config: { ok: CONFIG },
    get_credits: NOT_REDEEMED,
    redeem_invite: [{ err: '邀请码无效' }, { ok: { code_masked: 'DV-AB**-**GH', credits_remaining: 1500.999 } }],
  });
  const { page } = ui;
  await page.fill('#invite-code', '  dv-abcd-efgh \n');
  await page.click('#redeem-btn');
  await page.waitForSelector('#status.err');
  assert.equal(await ui.text('#status'), '兑换失败:邀请码无效');
  assert.equal(await page.inputValue('#invite-code'), '  dv-abcd-efgh ');
  assert.equal(await page.isVisible('#badge-invite'), false);

  await page.click('#redeem-btn');
  await page.waitForSelector('#status.ok');
  assert.deepEqual((await ui.calls('redeem_invite')).map((c) => c.args), [{ code: 'dv-abcd-efgh' }, { code: 'dv-abcd-efgh' }]);
  assert.equal(await ui.text('#status'), '邀请码已激活,下次录音生效');
  assert.equal(await page.inputValue('#invite-code'), '');
  assert.equal(await page.isVisible('#badge-invite'), true);
  assert.equal(await ui.text('#invite-hint'), '已激活 DV-AB**-**GH · 剩余额度 1500 credits');
  await ui.close();
});

test('import and the keyboard button', async () => {
  const imported = { ...CONFIG, doubao_access_key: { configured: true, masked: 'zsh1…' } };
  const ui = await open({
    get_config: { ok: CONFIG },
    get_credits: NOT_REDEEMED,
    import_zshrc: [{ err: '导入 ~/.zshrc 失败:读取 /root/.zshrc 失败: No such file or directory' }, { ok: imported }],
    open_keyboard_settings: [{ ok: null }, { err: '打开系统键盘设置失败:No such file or directory (os error 2)' }],
  });
  const { page } = ui;
  await page.waitForFunction(() => document.getElementById('launch-at-login').checked);

  await page.click('#keyboard-btn');
  await page.waitForFunction(() => !document.getElementById('keyboard-btn').disabled);
  assert.equal((await ui.calls('open_keyboard_settings')).length, 1);
  assert.equal(await ui.text('#status'), '');

  await page.click('#import-btn');
  await page.waitForSelector('#status.err');
  assert.equal(await ui.text('#status'), '导入失败:导入 ~/.zshrc 失败:读取 /root/.zshrc 失败: No such file or directory');

  await page.fill('#doubao-app-key', 'typed');
  await page.click('#import-btn');
  await page.waitForSelector('#status.ok');
  assert.equal(await ui.text('#status'), '已从 ~/.zshrc 导入并保存');
  assert.deepEqual((await keyRows(page))[0], { value: '', placeholder: 'abcd…(留空表示不修改)', badge: true });
  assert.deepEqual((await keyRows(page))[1], { value: '', placeholder: 'zsh1…(留空表示不修改)', badge: true });
  assert.deepEqual((await ui.calls('import_zshrc')).map((c) => c.args), [{}, {}]);

  await page.click('#keyboard-btn');
  await page.waitForSelector('#status.err');
  assert.equal(await ui.text('#status'), '打开系统设置失败:打开系统键盘设置失败:No such file or directory (os error 2)');
  await ui.close();
});

const SWAY = {
  session: 'Wayland',
  clipboard: 'Wayland zwlr_data_control_manager_v1',
  paste: 'Wayland zwp_virtual_keyboard_v1',
  pill: 'Wayland layer-shell',
  gaps: [],
  key: { available: true, facility: 'sway IPC', name: 'Control_R', wanted: false, bound: false, hold: true },
  toggle_command: '/usr/bin/dictova --toggle',
};
const BOUND = { ...SWAY, key: { ...SWAY.key, wanted: true, bound: true } };

test('desktop: the methods in use, and the key bound by the desktop only when switched on', async () => {
  const ui = await open({
    get_config: { ok: CONFIG },
    get_credits: NOT_REDEEMED,
    get_desktop: { ok: SWAY },
    set_desktop_key: [{ err: '绑定听写键失败:sway 拒绝了命令:x' }, { ok: BOUND }, { ok: SWAY }],
  });
  const { page } = ui;
  await page.waitForSelector('#desktop-card', { state: 'visible' });
  assert.equal(
    await ui.text('#desktop-methods'),
    'Wayland 会话\n剪贴板:Wayland zwlr_data_control_manager_v1\n粘贴键:Wayland zwp_virtual_keyboard_v1\n浮窗:Wayland layer-shell',
  );
  assert.equal(await page.isChecked('#desktop-key'), false);
  assert.match(await ui.text('#desktop-hint'), /^打开后,Dictova 通过 sway IPC 把 Control_R 绑定为听写键/);
  assert.equal(await page.isVisible('#desktop-gaps'), false);

  // Refused: the switch goes back and the reason is shown.
  await page.click('#desktop-key');
  await page.waitForSelector('#status.err');
  assert.equal(await ui.text('#status'), '绑定失败:绑定听写键失败:sway 拒绝了命令:x');
  assert.equal(await page.isChecked('#desktop-key'), false);

  await page.click('#desktop-key');
  await page.waitForSelector('#status.ok');
  assert.equal(await ui.text('#status'), '听写键已由桌面绑定');
  assert.equal(await page.isChecked('#desktop-key'), true);
  assert.match(await ui.text('#desktop-hint'), /^听写键 Control_R 已由桌面\(sway IPC\)绑定.*DICTOVA_HOTKEY=F9.*按住听写键说话、松开结束也可用。$/);
  await screenshot(page, 'settings-desktop-sway');

  await page.click('#desktop-key');
  await page.waitForFunction(() => document.getElementById('status').textContent === '已解除听写键的桌面绑定');
  assert.deepEqual((await ui.calls('set_desktop_key')).map((c) => c.args), [{ bind: true }, { bind: true }, { bind: false }]);
  await ui.close();
});

// Whether holding the key works follows what the desktop's binding reports: only presses (GNOME's
// custom shortcut) or releases too (sway, Plasma).
test('desktop: hold-to-talk is said to be unavailable only where the binding reports no release', async () => {
  const unavailable = '按住说话不可用';
  const cases = [
    { name: 'sway, bound', key: { ...BOUND.key }, note: false },
    { name: 'GNOME, bound', key: { ...BOUND.key, facility: 'GNOME 自定义快捷键', hold: false }, note: true },
    { name: 'GNOME, not bound', key: { ...SWAY.key, facility: 'GNOME 自定义快捷键', hold: false }, note: false },
    { name: 'X11, the key heard by Dictova', session: 'X11', key: { ...SWAY.key, available: false }, note: false },
  ];
  for (const c of cases) {
    const desktop = { ...SWAY, session: c.session ?? SWAY.session, key: c.key };
    const ui = await open({ get_config: { ok: CONFIG }, get_credits: NOT_REDEEMED, get_desktop: { ok: desktop } });
    await ui.page.waitForSelector('#desktop-card', { state: 'visible' });
    assert.equal((await ui.text('#desktop-hint')).includes(unavailable), c.note, c.name);
    await ui.close();
  }
});

test('desktop: where programs cannot bind keys, the switch is hidden and the shortcut command shown', async () => {
  const gnome = {
    ...SWAY,
    clipboard: 'X11 选择区',
    paste: 'XTest',
    pill: 'X11 窗口',
    gaps: ['GNOME 上原生 Wayland 窗口收不到 XTest 按键。'],
    key: { ...SWAY.key, available: false, facility: 'sway IPC' },
  };
  const ui = await open({ get_config: { ok: CONFIG }, get_credits: NOT_REDEEMED, get_desktop: { ok: gnome } });
  const { page } = ui;
  await page.waitForSelector('#desktop-card', { state: 'visible' });
  assert.equal(await page.isVisible('#row-desktop-key'), false);
  assert.equal(
    await ui.text('#desktop-hint'),
    '这个桌面不让程序自己绑定按键:请在桌面的键盘快捷键设置里添加自定义快捷键,命令为 /usr/bin/dictova --toggle(取消听写:--cancel)。' +
      '这里听写键由桌面的快捷键触发,桌面只告诉 Dictova 按键被按下:按住说话不可用,按一下开始、再按一下结束。',
  );
  assert.equal(await ui.text('#desktop-gaps'), 'GNOME 上原生 Wayland 窗口收不到 XTest 按键。');
  await ui.close();
});

function look(page) {
  return page.evaluate(() => {
    const shown = (sel) => getComputedStyle(document.querySelector(sel)).display !== 'none';
    const visibleText = (el) => [...el.querySelectorAll('span')].filter((e) => e.offsetParent && !e.children.length).map((e) => e.textContent);
    return {
      titlebar: shown('.titlebar'),
      page: getComputedStyle(document.body).backgroundColor,
      card: getComputedStyle(document.querySelector('.card')).backgroundColor,
      extras: ['#import-btn', '#row-keyboard-settings', '#hint-fn-tip'].filter(shown).length,
      texts: [...visibleText(document.getElementById('row-keyboard-settings')), ...visibleText(document.getElementById('hint-fn-tip'))],
    };
  });
}

const LINUX_TEXTS = ['听写键被系统抢占时', '若按听写键(默认右 Ctrl)会触发系统快捷键,请在键盘设置里改掉占用它的快捷键。'];

test('on Linux: opaque light and dark look, reduced motion, screenshots', async () => {
  const ui = await open({ get_config: { ok: CONFIG }, get_credits: { ok: { code_masked: 'DV-AB**-**GH', credits_remaining: 1500 } } });
  const { page } = ui;
  await page.waitForSelector('#badge-invite.on');
  const rows = [
    { colorScheme: 'light', page: 'rgb(242, 242, 247)', card: 'rgb(255, 255, 255)' },
    { colorScheme: 'dark', page: 'rgb(32, 32, 32)', card: 'rgb(43, 43, 45)' },
  ];
  await page.focus('#doubao-access-key');
  await page.evaluate(() => {
    const status = document.getElementById('status');
    status.textContent = '已保存,下次开始录音生效';
    status.className = 'status ok';
  });
  for (const row of rows) {
    await page.emulateMedia({ colorScheme: row.colorScheme });
    assert.deepEqual(await look(page), { titlebar: false, page: row.page, card: row.card, extras: 3, texts: LINUX_TEXTS }, row.colorScheme);
    await screenshot(page, `settings-${row.colorScheme}`);
  }
  assert.equal(await css(page, '#launch-at-login', 'transition-duration'), '0.2s');
  await page.emulateMedia({ reducedMotion: 'reduce' });
  assert.equal(await css(page, '#launch-at-login', 'transition-duration'), '0s');
  await ui.close();
});

test('on Windows the system rows are hidden; on macOS the page is translucent under its own title strip', async () => {
  const rows = [
    {
      name: 'Windows',
      userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0',
      want: { titlebar: false, page: 'rgb(242, 242, 247)', card: 'rgb(255, 255, 255)', extras: 0, texts: [] },
    },
    {
      name: 'macOS',
      userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)',
      want: {
        titlebar: true,
        page: 'rgba(0, 0, 0, 0)',
        card: 'rgba(255, 255, 255, 0.55)',
        extras: 3,
        texts: ['fn 键被系统抢占时', '若按 fn 会弹出表情面板,请在键盘设置里把「按下 🌐 键时」设为「无操作」。'],
      },
    },
  ];
  for (const { name, userAgent, want } of rows) {
    const ui = await open({ get_config: { ok: CONFIG }, get_credits: NOT_REDEEMED }, { userAgent, colorScheme: 'light' });
    assert.deepEqual(await look(ui.page), want, name);
    await ui.close();
  }
});

test('the live text switch: on by default, stored at once, put back when the save fails', async () => {
  const ui = await open({
    get_config: { ok: { ...CONFIG, show_live_text: false } },
    get_credits: NOT_REDEEMED,
    set_show_live_text: [{ ok: { show_live_text: true } }, { err: '写不进去' }],
  });
  const { page } = ui;
  assert.equal(await ui.text('label[for="show-live-text"]'), '说话时显示文字');
  await page.waitForFunction(() => window.__stub.calls.some((c) => c.name === 'get_config'));
  await page.waitForFunction(() => !document.getElementById('show-live-text').checked);

  await page.click('#show-live-text');
  await page.waitForSelector('#status.ok');
  assert.equal(await ui.text('#status'), '说话时会显示识别出的文字,下次开始录音生效');
  assert.equal(await page.isChecked('#show-live-text'), true);

  await page.click('#show-live-text');
  await page.waitForSelector('#status.err');
  assert.equal(await ui.text('#status'), '保存失败:写不进去');
  assert.equal(await page.isChecked('#show-live-text'), true);
  assert.deepEqual((await ui.calls('set_show_live_text')).map((c) => c.args), [{ show: true }, { show: false }]);
  // A configuration that says nothing of it leaves the switch on.
  const fresh = await open({ get_config: { ok: CONFIG }, get_credits: NOT_REDEEMED });
  await fresh.page.waitForFunction(() => window.__stub.calls.some((c) => c.name === 'get_config'));
  assert.equal(await fresh.page.isChecked('#show-live-text'), true);
  await fresh.close();
  await ui.close();
});

test('the service address: shown as stored, saved before redeeming, a refusal stops the redeem', async () => {
  const REFUSED = '服务地址 使用明文 http://,会泄露邀请令牌;只允许 https://(本机回环地址除外)';
  const ui = await open({
    get_config: { ok: { ...CONFIG, hosted_base_url: 'https://relay.example.com' } },
    get_credits: NOT_REDEEMED,
    set_hosted_base_url: [{ err: REFUSED }, { ok: { hosted_base_url: 'https://team.example.com:8443' } }],
    redeem_invite: { ok: { code_masked: 'DV-AB**-**GH', credits_remaining: 10 } },
  });
  const { page } = ui;
  assert.equal(await ui.text('label[for="hosted-base-url"]'), '服务地址自建的服务端填它的 https:// 地址;留空即用内置服务');
  // Not a secret: the field holds the address itself, no mask.
  await page.waitForFunction(() => document.getElementById('hosted-base-url').value === 'https://relay.example.com');
  assert.equal(await page.getAttribute('#hosted-base-url', 'type'), 'text');
  assert.equal(await page.evaluate(() => window.dictovaUnsaved()), false);

  // Redeeming with the address untouched stores nothing.
  await page.fill('#invite-code', 'dv-abcd-efgh');
  await page.click('#redeem-btn');
  await page.waitForSelector('#status.ok');
  assert.equal((await ui.calls('set_hosted_base_url')).length, 0);

  await page.fill('#hosted-base-url', 'http://relay.example.com');
  assert.equal(await page.evaluate(() => window.dictovaUnsaved()), true);
  await page.fill('#invite-code', 'dv-abcd-efgh');
  await page.click('#redeem-btn');
  await page.waitForSelector('#status.err');
  assert.deepEqual(await status(ui), { text: `兑换失败:${REFUSED}`, class: 'status err' });
  assert.equal((await ui.calls('redeem_invite')).length, 1);
  assert.equal(await page.inputValue('#hosted-base-url'), 'http://relay.example.com');

  await page.fill('#hosted-base-url', ' https://team.example.com:8443/ ');
  await page.click('#redeem-btn');
  await page.waitForSelector('#status.ok');
  assert.deepEqual((await ui.calls('set_hosted_base_url')).map((c) => c.args), [
    { url: 'http://relay.example.com' },
    { url: ' https://team.example.com:8443/ ' },
  ]);
  // The microphone meter polls on its own, so only these two calls are put in order.
  const order = (await ui.calls()).map((c) => c.name).filter((n) => n === 'set_hosted_base_url' || n === 'redeem_invite');
  assert.deepEqual(order.slice(-2), ['set_hosted_base_url', 'redeem_invite']);
  assert.equal(await page.inputValue('#hosted-base-url'), 'https://team.example.com:8443');
  assert.equal(await page.evaluate(() => window.dictovaUnsaved()), false);
  await ui.close();
});

test('the service address is saved with the rest; emptied, it goes back to the built-in one', async () => {
  const ui = await open({
    get_config: { ok: { ...CONFIG, hosted_base_url: 'https://relay.example.com' } },
    get_credits: NOT_REDEEMED,
    set_hosted_base_url: { ok: { hosted_base_url: '' } },
    set_config: { ok: CONFIG },
  });
  const { page } = ui;
  await page.waitForFunction(() => document.getElementById('hosted-base-url').value !== '');
  await page.fill('#hosted-base-url', '');
  await page.click('#save-btn');
  await page.waitForSelector('#status.ok');
  assert.deepEqual((await ui.calls('set_hosted_base_url')).map((c) => c.args), [{ url: '' }]);
  assert.equal(await page.inputValue('#hosted-base-url'), '');
  assert.equal(await page.getAttribute('#hosted-base-url', 'placeholder'), 'https://dictova.corvane.com');
  await ui.close();
});
