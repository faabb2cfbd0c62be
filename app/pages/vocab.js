// The settings page's vocabulary: hotwords (one a line) with how much of the recognition
// service's limit they use, and the replacement rules "听到 → 写成".
const $ = (id) => document.getElementById(id);

export function hotwordLines(text) {
  return text.split('\n').map((line) => line.trim()).filter((line) => line !== '');
}

function usageText(usage) {
  const used = `约 ${usage.tokens_used} / ${usage.token_limit} 个词元`;
  return usage.tokens_used > usage.token_limit ? `超出识别服务的上限:${used},请删掉一些` : `已用${used}`;
}

function showUsage(usage) {
  const line = $('hotword-usage');
  line.textContent = usageText(usage);
  line.classList.toggle('err', usage.tokens_used > usage.token_limit);
}

function addRule(rule = { heard: '', written: '', match_case: false }) {
  const row = document.createElement('div');
  row.className = 'rule';
  const heard = Object.assign(document.createElement('input'), { type: 'text', className: 'rule-heard', placeholder: '听到', value: rule.heard });
  const arrow = Object.assign(document.createElement('span'), { className: 'rule-arrow', textContent: '→' });
  const written = Object.assign(document.createElement('input'), { type: 'text', className: 'rule-written', placeholder: '写成', value: rule.written });
  const matchCase = Object.assign(document.createElement('input'), { type: 'checkbox', className: 'rule-case', checked: Boolean(rule.match_case) });
  const caseLabel = Object.assign(document.createElement('label'), { className: 'rule-case-label', title: '英文区分大小写' });
  caseLabel.append(matchCase, 'Aa');
  const remove = Object.assign(document.createElement('button'), { type: 'button', className: 'rule-remove', textContent: '×', title: '删除这条规则' });
  remove.setAttribute('aria-label', '删除这条规则');
  remove.addEventListener('click', () => row.remove());
  for (const input of [heard, written]) input.spellcheck = false;
  row.append(heard, arrow, written, caseLabel, remove);
  $('rules').append(row);
  return row;
}

function apply(vocab) {
  $('hotwords').value = vocab.hotwords.join('\n');
  showUsage(vocab);
  $('rules').replaceChildren();
  for (const rule of vocab.replacements) addRule(rule);
}

export function vocabularyArgs() {
  const replacements = [...document.querySelectorAll('#rules .rule')]
    .map((row) => ({
      heard: row.querySelector('.rule-heard').value,
      written: row.querySelector('.rule-written').value,
      matchCase: row.querySelector('.rule-case').checked,
    }))
    // A row left wholly empty is no rule; a half-filled one goes to the app, which names it.
    .filter((rule) => rule.heard.trim() !== '' || rule.written.trim() !== '');
  return { hotwords: hotwordLines($('hotwords').value), replacements };
}

// Saves the vocabulary; rejects with the app's refusal (over the limit, an empty side).
export async function saveVocabulary(invoke) {
  apply(await invoke('set_vocabulary', vocabularyArgs()));
}

export function initVocabulary(invoke, onError) {
  let measuring = 0;
  $('hotwords').addEventListener('input', async () => {
    const mine = ++measuring;
    try {
      const usage = await invoke('measure_hotwords', { hotwords: hotwordLines($('hotwords').value) });
      if (mine === measuring) showUsage(usage);
    } catch {
      // The count is a courtesy; saving checks the limit again.
    }
  });
  $('add-rule').addEventListener('click', () => addRule().querySelector('.rule-heard').focus());
  invoke('get_vocabulary').then(apply, onError);
}
