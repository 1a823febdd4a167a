// The settings view of the Pelorin page: proxy, extra certificates, extra
// web origins, the proxy check and saving. The form is rebuilt from the
// last state each time the section opens; typed values do not survive
// leaving it.

import { html } from "../lib/html.js";
import { iconHTML } from "../lib/icons.js";
import { maskedText } from "../lib/connection.js";
import { setStatus, setText } from "../lib/dom.js";
import { passwordNote, passwordReusable, settingsRecord } from "./rules.js";

const RESTART_TEXT = "Перезапустите приложение, чтобы применить изменения сертификатов и источников подключений.";

const CHECK_STATES = {
  idle: { icon: "verify", text: "Проверить", title: "Проверить доступ к ФГИС через прокси" },
  pending: { icon: "refresh", text: "Проверка…", title: "Проверяем доступ к ФГИС через прокси" },
  good: { icon: "check", text: "ФГИС доступна", title: "Проверить подключение ещё раз" },
  alert: { icon: "warning", text: "Ошибка", title: "Повторить проверку" },
};

// Fields whose edit changes the proxy identity: the typed password goes.
const IDENTITY_FIELDS = new Set(["proxyEnabled", "proxyProtocol", "proxyHost", "proxyPort", "proxyAuth", "proxyUsername"]);
const CHECK_FIELDS = new Set([...IDENTITY_FIELDS, "proxyPassword", "caFile"]);

function formMarkup(s) {
  const protocol = ["http", "https", "socks5"].includes(s.proxyProtocol) ? s.proxyProtocol : "http";
  const origins = Array.isArray(s.allowedOrigins) ? s.allowedOrigins.filter((o) => typeof o === "string").join("\n") : "";
  const option = (value, label) => html`<option value="${value}"${value === protocol ? html` selected` : ""}>${label}</option>`;
  return html`<h2 class="fsa-view__title">Настройки</h2>
<form class="fsa-settings">
<section class="card fsa-settings__card" aria-labelledby="fsa-proxy-title">
  <h3 id="fsa-proxy-title" class="card__title">${iconHTML("network")}Прокси</h3>
  <label class="check"><input type="checkbox" name="proxyEnabled"${s.proxyEnabled === true ? html` checked` : ""}><span class="check__text">Использовать прокси</span></label>
  <label class="check" data-fsa-auth-switch><input type="checkbox" name="proxyAuth"${s.proxyAuth === true ? html` checked` : ""}><span class="check__text">Требуется авторизация</span></label>
  <fieldset class="fsa-fieldset" data-fsa-proxy-fields>
    <legend>Параметры прокси</legend>
    <div class="fsa-proxy-grid">
      <label class="field"><span>Протокол</span><select name="proxyProtocol">${option("http", "HTTP")}${option("https", "HTTPS")}${option("socks5", "SOCKS5")}</select></label>
      <label class="field"><span>Адрес</span><input type="text" name="proxyHost" value="${s.proxyHost ?? ""}" placeholder="Имя хоста или IP" required autocomplete="off" spellcheck="false"></label>
      <label class="field"><span>Порт</span><input type="number" name="proxyPort" value="${s.proxyPort ?? ""}" min="1" max="65535" step="1" placeholder="3128" required></label>
      <button type="button" class="button fsa-check" data-fsa-check aria-describedby="fsa-proxy-error"></button>
    </div>
  </fieldset>
  <fieldset class="fsa-fieldset" data-fsa-auth-fields>
    <legend>Авторизация на прокси</legend>
    <div class="fsa-proxy-grid fsa-proxy-grid--auth">
      <label class="field"><span>Логин</span><input type="text" name="proxyUsername" value="${s.proxyUsername ?? ""}" placeholder="Логин прокси" required autocomplete="off" spellcheck="false"></label>
      <label class="field"><span>Пароль</span><input type="password" name="proxyPassword" value="" autocomplete="new-password"></label>
    </div>
    <p class="field-note" data-fsa-password-note></p>
  </fieldset>
  <p class="field-note" data-fsa-password-remove hidden>При сохранении приложение удалит пароль прокси из системного хранилища.</p>
  <p id="fsa-proxy-error" class="form-error fsa-proxy-error" role="alert" hidden></p>
</section>
<section class="card fsa-settings__card" aria-labelledby="fsa-ca-title">
  <h3 id="fsa-ca-title" class="card__title">${iconHTML("verify")}Доверенные сертификаты</h3>
  <label class="field"><span>Файл PEM</span><input type="text" name="caFile" value="${s.caFile ?? ""}" placeholder="Полный путь к файлу" autocomplete="off" spellcheck="false"></label>
  <p class="field-note">При необходимости добавляет сертификаты организации к системным.</p>
</section>
<section class="card fsa-settings__card" aria-labelledby="fsa-origins-title">
  <h3 id="fsa-origins-title" class="card__title">${iconHTML("globe")}Источники подключений</h3>
  <label class="field"><span>Дополнительные HTTPS-адреса</span><textarea name="origins" rows="2" spellcheck="false">${origins}</textarea></label>
  <p class="field-note">Один адрес на строку. Домены Molvex разрешены автоматически.</p>
</section>
<footer class="fsa-settings__foot">
  <button type="submit" class="button button--primary" data-fsa-save>${iconHTML("save")}<span>Сохранить</span></button>
  <p class="fsa-settings__status" role="status" data-fsa-settings-status hidden></p>
</footer>
</form>`;
}

/**
 * `ctx`: call(member, ...args), state() (the last state), showError(text),
 * clearError(), refreshState(), updatePanel (bindSettings).
 */
export function createSettings(ctx) {
  const view = document.getElementById("fsa-view");
  let form = null;
  let checkRun = 0;

  function values() {
    const f = form.elements;
    return {
      proxyEnabled: f.proxyEnabled.checked,
      proxyAuth: f.proxyAuth.checked,
      proxyProtocol: f.proxyProtocol.value,
      proxyHost: f.proxyHost.value,
      proxyPort: f.proxyPort.value,
      proxyUsername: f.proxyUsername.value,
      proxyPassword: f.proxyPassword.value,
      caFile: f.caFile.value,
      origins: f.origins.value,
    };
  }

  function stored() {
    const settings = ctx.state()?.settings;
    return settings && typeof settings === "object" ? settings : {};
  }

  function drawCheck(state) {
    const button = form.querySelector("[data-fsa-check]");
    const look = CHECK_STATES[state];
    button.dataset.state = state;
    button.disabled = state === "pending" || !form.elements.proxyEnabled.checked;
    button.title = look.title;
    button.innerHTML = String(html`${iconHTML(look.icon)}<span>${look.text}</span>`);
  }

  function resetCheck() {
    checkRun += 1;
    drawCheck("idle");
    setText(form.querySelector("#fsa-proxy-error"), "");
  }

  // Shows, hides, enables and requires the fields for the form's values.
  function evaluate() {
    const v = values();
    const f = form.elements;
    const proxyFields = form.querySelector("[data-fsa-proxy-fields]");
    const authFields = form.querySelector("[data-fsa-auth-fields]");
    const authOn = v.proxyEnabled && v.proxyAuth;
    form.querySelector("[data-fsa-auth-switch]").hidden = !v.proxyEnabled;
    proxyFields.disabled = !v.proxyEnabled;
    authFields.hidden = !authOn;
    authFields.disabled = !authOn;
    const s = stored();
    const reusable = passwordReusable(s, v);
    f.proxyPassword.required = authOn && !reusable;
    f.proxyPassword.placeholder = reusable ? "Пароль сохранён" : "Пароль прокси";
    setText(form.querySelector("[data-fsa-password-note]"), passwordNote(reusable, v.proxyProtocol));
    form.querySelector("[data-fsa-password-remove]").hidden = !(s.proxyPasswordSaved === true && !v.proxyAuth);
    const button = form.querySelector("[data-fsa-check]");
    if (button.dataset.state !== "pending") button.disabled = !v.proxyEnabled;
  }

  function drawRestart() {
    const status = form.querySelector("[data-fsa-settings-status]");
    setText(status, ctx.state()?.restartRequired === true ? RESTART_TEXT : "");
  }

  function onEdit(event) {
    const name = event.target?.name;
    if (!name) return;
    setText(form.querySelector("[data-fsa-settings-status]"), "");
    if (IDENTITY_FIELDS.has(name)) {
      form.elements.proxyPassword.value = "";
      evaluate();
    }
    if (CHECK_FIELDS.has(name)) resetCheck();
  }

  async function check() {
    const v = values();
    if (!v.proxyEnabled) return;
    const f = form.elements;
    const controls = [f.proxyHost, f.proxyPort];
    if (v.proxyAuth) controls.push(f.proxyUsername, f.proxyPassword);
    for (const control of controls) {
      if (!control.checkValidity()) {
        control.reportValidity();
        return;
      }
    }
    const run = ++checkRun;
    const current = form;
    drawCheck("pending");
    const errorLine = form.querySelector("#fsa-proxy-error");
    setText(errorLine, "");
    const record = settingsRecord(v);
    try {
      await ctx.call("checkProxy", record);
      if (run !== checkRun || current !== form) return;
      drawCheck("good");
    } catch (err) {
      if (run !== checkRun || current !== form) return;
      drawCheck("alert");
      setText(errorLine, maskedText(err, record.proxyPassword));
    }
  }

  async function save(event) {
    event.preventDefault();
    const current = form;
    const button = form.querySelector("[data-fsa-save]");
    button.disabled = true;
    ctx.clearError();
    const v = values();
    const record = settingsRecord(v);
    try {
      await ctx.call("save", record);
      if (current !== form) return;
      if (record.proxyPassword !== "" && form.elements.proxyPassword.value === record.proxyPassword) form.elements.proxyPassword.value = "";
      await ctx.refreshState().catch(() => {});
      if (current !== form) return;
      evaluate();
      setText(
        form.querySelector("[data-fsa-settings-status]"),
        ctx.state()?.restartRequired === true ? `Настройки сохранены. ${RESTART_TEXT}` : "Настройки сохранены.",
      );
    } catch (err) {
      ctx.showError(maskedText(err, record.proxyPassword, v.proxyPassword));
    } finally {
      if (current === form) button.disabled = false;
    }
  }

  return {
    render() {
      checkRun += 1;
      view.innerHTML = String(formMarkup(stored()));
      form = view.querySelector("form");
      drawCheck("idle");
      evaluate();
      drawRestart();
      form.addEventListener("input", onEdit);
      form.addEventListener("submit", save);
      ctx.updatePanel?.bindSettings(view);
    },
    clear() {
      checkRun += 1;
      form = null;
      view.innerHTML = "";
    },
    /** The check button's handler (delegated by the page). */
    check: () => (form ? check() : undefined),
  };
}
