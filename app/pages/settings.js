import { balanceText, errorText, keyPlaceholder } from './shared.js';
import { initMicrophone } from './microphone.js';
import { holdNote, initPreferences, savePreferences } from './preferences.js';
import { initVocabulary, saveVocabulary } from './vocab.js';

const $ = (id) => document.getElementById(id);

const KEY_FIELDS = [
  { field: 'doubao_app_key', input: 'doubao-app-key', badge: 'badge-app-key', arg: 'doubaoAppKey' },
  { field: 'doubao_access_key', input: 'doubao-access-key', badge: 'badge-access-key', arg: 'doubaoAccessKey' },
  { field: 'ark_api_key', input: 'ark-api-key', badge: 'badge-ark-key', arg: 'arkApiKey' },
];

// Async so that a missing bridge becomes a rejection the status line can show.
async function invoke(name, args = {}) {
  return window.dictova.invoke(name, args);
}

function setStatus(text, look = '') {
  const status = $('status');
  status.textContent = text;
  status.className = look ? `status ${look}` : 'status';
}

// The page never holds a stored key: inputs are emptied and only the masked preview is shown.
function applyConfig(config) {
  for (const { field, input, badge } of KEY_FIELDS) {
    const masked = config[field];
    $(input).value = '';
    $(input).placeholder = keyPlaceholder(masked);
    $(badge).classList.toggle('on', Boolean(masked && masked.configured));
  }
  $('launch-at-login').checked = Boolean(config.launch_at_login);
  if ('show_live_text' in config) $('show-live-text').checked = Boolean(config.show_live_text);
  if ('hosted_base_url' in config) applyServiceAddress(config.hosted_base_url);
}

// The service address is no secret: the field shows it as stored.
let storedServiceAddress = '';
function applyServiceAddress(address) {
  storedServiceAddress = address;
  $('hosted-base-url').value = address;
}

const serviceAddressEdited = () => $('hosted-base-url').value.trim() !== storedServiceAddress;

// Stored before anything that goes to the service, so a refused address stops it there.
async function saveServiceAddress() {
  if (!serviceAddressEdited()) return;
  applyServiceAddress((await invoke('set_hosted_base_url', { url: $('hosted-base-url').value })).hosted_base_url);
}

function showBalance(info) {
  $('badge-invite').classList.add('on');
  $('invite-hint').textContent = balanceText(info);
}

// A second click while a call is running would send the same request twice.
function onClick(id, action) {
  const button = $(id);
  button.addEventListener('click', async () => {
    if (button.disabled) return;
    button.disabled = true;
    try {
      await action();
    } finally {
      button.disabled = false;
    }
  });
}

onClick('save-btn', async () => {
  const args = { launchAtLogin: $('launch-at-login').checked };
  for (const { input, arg } of KEY_FIELDS) args[arg] = $(input).value;
  try {
    // The vocabulary first: a refused list leaves everything as it was.
    await saveVocabulary(invoke);
    await saveServiceAddress();
    await savePreferences(invoke);
    applyConfig(await invoke('set_config', args));
    setStatus('已保存,下次开始录音生效', 'ok');
  } catch (err) {
    setStatus(`保存失败:${errorText(err)}`, 'err');
  }
});

onClick('redeem-btn', async () => {
  try {
    await saveServiceAddress();
    const info = await invoke('redeem_invite', { code: $('invite-code').value.trim() });
    $('invite-code').value = '';
    showBalance(info);
    setStatus('邀请码已激活,下次录音生效', 'ok');
  } catch (err) {
    setStatus(`兑换失败:${errorText(err)}`, 'err');
  }
});

onClick('import-btn', async () => {
  try {
    applyConfig(await invoke('import_zshrc'));
    setStatus('已从 ~/.zshrc 导入并保存', 'ok');
  } catch (err) {
    setStatus(`导入失败:${errorText(err)}`, 'err');
  }
});

onClick('keyboard-btn', async () => {
  try {
    await invoke('open_keyboard_settings');
  } catch (err) {
    setStatus(`打开系统设置失败:${errorText(err)}`, 'err');
  }
});

// The desktop section: what serves this session and the dictation key the desktop may bind. Only
// the running app knows its desktop; without an answer the section stays hidden.
function applyDesktop(desktop) {
  const key = desktop.key;
  $('desktop-methods').textContent =
    `${desktop.session} 会话\n剪贴板:${desktop.clipboard}\n粘贴键:${desktop.paste}\n浮窗:${desktop.pill}`;
  $('desktop-key').checked = Boolean(key.bound);
  $('row-desktop-key').hidden = !key.available;
  let hint;
  if (!key.available) {
    hint = `这个桌面不让程序自己绑定按键:请在桌面的键盘快捷键设置里添加自定义快捷键,命令为 ${desktop.toggle_command}(取消听写:--cancel)。`;
  } else if (key.bound) {
    hint = `听写键 ${key.name} 已由桌面(${key.facility})绑定,在任何窗口里按一下即开始或结束听写。换键:退出 Dictova,以 DICTOVA_HOTKEY=F9 这样的键名重新启动;关掉开关即解除绑定。`;
  } else {
    hint = `打开后,Dictova 通过 ${key.facility} 把 ${key.name} 绑定为听写键,在原生 Wayland 窗口里也有效;随时可以关掉。`;
  }
  $('desktop-hint').textContent = [hint, holdNote(key, desktop.session)].filter(Boolean).join('');
  $('desktop-gaps').textContent = desktop.gaps.join(' ');
  $('desktop-gaps').hidden = desktop.gaps.length === 0;
  for (const id of ['desktop-heading', 'desktop-card', 'desktop-hint']) $(id).hidden = false;
}

$('desktop-key').addEventListener('change', async () => {
  const toggle = $('desktop-key');
  const bind = toggle.checked;
  toggle.disabled = true;
  try {
    applyDesktop(await invoke('set_desktop_key', { bind }));
    setStatus(bind ? '听写键已由桌面绑定' : '已解除听写键的桌面绑定', 'ok');
  } catch (err) {
    toggle.checked = !bind;
    setStatus(`${bind ? '绑定' : '解除绑定'}失败:${errorText(err)}`, 'err');
  } finally {
    toggle.disabled = false;
  }
});

// Saved at once, like the desktop key: it takes effect with the next dictation.
$('show-live-text').addEventListener('change', async () => {
  const toggle = $('show-live-text');
  const show = toggle.checked;
  toggle.disabled = true;
  try {
    toggle.checked = Boolean((await invoke('set_show_live_text', { show })).show_live_text);
    setStatus(show ? '说话时会显示识别出的文字,下次开始录音生效' : '说话时不再显示文字,下次开始录音生效', 'ok');
  } catch (err) {
    toggle.checked = !show;
    setStatus(`保存失败:${errorText(err)}`, 'err');
  } finally {
    toggle.disabled = false;
  }
});

invoke('get_config').then(applyConfig, (err) => setStatus(`读取配置失败:${errorText(err)}`, 'err'));
// Without a redeemed code there is no balance; the default hint stays.
invoke('get_credits').then(showBalance, () => {});
invoke('get_desktop').then(applyDesktop, () => {});

// Asked by the shell before it lets a closed page go: typed keys or a code not yet saved keep it.
Object.defineProperty(window, 'dictovaUnsaved', {
  value: () =>
    [...KEY_FIELDS.map(({ input }) => input), 'invite-code'].some((id) => $(id).value !== '') || serviceAddressEdited(),
});
initVocabulary(invoke, (err) => setStatus(`读取词汇失败:${errorText(err)}`, 'err'));
initPreferences(invoke, (err) => setStatus(`读取设置失败:${errorText(err)}`, 'err'));
initMicrophone(invoke, (event, handler) => window.dictova.listen(event, handler));
