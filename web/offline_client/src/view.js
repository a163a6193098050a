// The page's states, drawn from the catalogue's texts; peer texts only ever through textContent.

const RTL = new Set(['ar', 'fa', 'he', 'ur', 'pa_Arab']);

// The catalogue locale of the browser's first language this client knows, else English.
export function pickLocale(languages, available) {
  for (const tag of languages) {
    const parts = tag.split('-');
    const language = parts[0].toLowerCase();
    const rest = parts.slice(1).map((p) => p.toLowerCase());
    const candidates = [];
    if (language === 'pt' && rest.includes('br')) candidates.push('pt_BR');
    if (language === 'zh' && (rest.includes('hant') || rest.includes('tw') || rest.includes('hk'))) candidates.push('zh_TW');
    if (language === 'pa' && rest.includes('arab')) candidates.push('pa_Arab');
    candidates.push(language);
    const found = candidates.find((c) => available.includes(c));
    if (found) return found;
  }
  return 'en';
}

export const isRtl = (locale) => RTL.has(locale);

const element = (tag, props = {}, children = []) => {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'text') node.textContent = value;
    else if (key === 'on') for (const [event, fn] of Object.entries(value)) node.addEventListener(event, fn);
    else node.setAttribute(key, value);
  }
  for (const child of children) node.append(child);
  return node;
};

export class View {
  constructor(root, texts) {
    this.root = root;
    this.t = (key) => texts[key] ?? key;
  }

  show(state, ...nodes) {
    this.state = state;
    this.root.dataset.state = state;
    this.root.replaceChildren(...nodes);
  }

  nickname(onSubmit) {
    const input = element('input', {
      id: 'nickname', type: 'text', minlength: '3', maxlength: '40', autocomplete: 'off', 'aria-describedby': 'hint',
    });
    const error = element('p', { class: 'error', role: 'alert' });
    const form = element('form', {
      on: {
        submit: (event) => {
          event.preventDefault();
          const name = input.value.trim();
          const length = [...name].length;
          if (length === 0) error.textContent = this.t('nickname_cannot_be_empty');
          else if (length < 3 || length > 40) error.textContent = this.t('nickname_instructions');
          else onSubmit(name);
        },
      },
    }, [
      element('label', { for: 'nickname', text: this.t('nickname_prompt') }),
      input,
      element('p', { id: 'hint', class: 'hint', text: this.t('nickname_instructions') }),
      error,
      element('button', { type: 'submit', text: this.t('continueLabel') }),
    ]);
    this.show('nickname', form);
    input.focus();
  }

  connecting() {
    this.show('connecting', element('p', { class: 'status', role: 'status', text: this.t('fileConnectingLabel') }));
  }

  code(code, onMatch, onMismatch) {
    this.show('code',
      element('p', { class: 'hint', text: this.t('inPersonCompareHint') }),
      element('p', { id: 'code', class: 'code', text: code }),
      element('div', { class: 'actions' }, [
        element('button', { id: 'mismatch', class: 'secondary', text: this.t('verificationMismatch'), on: { click: onMismatch } }),
        element('button', { id: 'match', text: this.t('verificationMatch'), on: { click: onMatch } }),
      ]));
  }

  waiting() {
    this.show('waiting', element('p', { class: 'status', role: 'status', text: this.t('pairingWaiting') }));
  }

  // The chat; returns the handle through which the app redraws it.
  chat(hostName, onSend) {
    const list = element('ol', { id: 'messages', 'aria-live': 'polite' });
    const notice = element('p', { id: 'notice', class: 'notice', role: 'status', text: this.t('inPersonAdded') });
    const input = element('textarea', { id: 'composer', rows: '2', placeholder: this.t('messageInputHint'),
      'aria-label': this.t('messageInputHint') });
    const send = element('button', { id: 'send', type: 'submit', text: this.t('sendMessageAction') });
    const error = element('p', { id: 'composerError', class: 'error', role: 'alert' });
    const form = element('form', {
      id: 'composerForm',
      on: {
        submit: (event) => {
          event.preventDefault();
          if (input.value.length === 0) return;
          if (onSend(input.value)) {
            input.value = '';
            error.textContent = '';
          } else {
            error.textContent = this.t('messageTooLong');
          }
        },
      },
    }, [input, send, error]);
    input.disabled = true;
    send.disabled = true;
    this.show('chat', element('h1', { id: 'host', text: hostName }), notice, list, form);
    const labels = { sent: 'messageSentLabel', delivered: 'messageDeliveredLabel', read: 'messageReadLabel' };
    return {
      openComposer: () => {
        input.disabled = false;
        send.disabled = false;
      },
      render: (messages) => {
        list.replaceChildren(...messages.map((m) => element('li', {
          class: m.sent ? 'bubble own' : 'bubble', 'data-id': m.uniqueId,
        }, [
          element('span', { class: 'text', text: m.text }),
          ...(m.sent ? [element('span', { class: 'status', text: this.t(labels[m.status] ?? labels.sent) })] : []),
        ])));
      },
      end: () => {
        this.state = 'ended';
        this.root.dataset.state = 'ended';
        form.remove();
        notice.textContent = this.t('appInviteInvalid');
      },
    };
  }

  ended() {
    this.show('ended', element('p', { class: 'status', role: 'alert', text: this.t('appInviteInvalid') }));
  }
}
