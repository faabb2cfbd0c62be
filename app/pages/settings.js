import { balanceText, errorText, keyPlaceholder } from './shared.js';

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
    applyConfig(await invoke('set_config', args));
    setStatus('已保存,下次开始录音生效', 'ok');
  } catch (err) {
    setStatus(`保存失败:${errorText(err)}`, 'err');
  }
});

onClick('redeem-btn', async () => {
  try {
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

invoke('get_config').then(applyConfig, (err) => setStatus(`读取配置失败:${errorText(err)}`, 'err'));
// Without a redeemed code there is no balance; the default hint stays.
invoke('get_credits').then(showBalance, () => {});
