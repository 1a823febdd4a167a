// The About dialog shared by both windows: one per page, configured once
// per edition, links opened through the window's URL opener.

import { html, raw } from "./html.js";
import { BRAND_MARK_DARK, BRAND_MARK_LIGHT } from "./brand.js";
import { DOCUMENTATION_URL, GUIDE_URLS, SITE_URL, SUPPORT_EMAIL, SUPPORT_PHONE } from "./config.js";
import { iconHTML } from "./icons.js";

export { BRAND_MARK_DARK, BRAND_MARK_LIGHT };

export const LINK_ERROR = "Не удалось открыть ссылку. Проверьте, назначено ли в системе приложение для этого типа ссылок.";

export const ABOUT_EDITIONS = {
  archive: {
    description:
      "Электронный архив лаборатории. Программа получает из Molvex технические записи, протоколы и акты и сохраняет их в выбранной папке. Уже принятые документы доступны без подключения к серверу.",
    features: [
      ["sync", "Синхронизация", "Загружает комплекты, отмеченные в Molvex для архивирования, включая новые версии и акты, добавленные позже."],
      ["sign", "Электронные подписи", "Хранит электронные документы с подписями и сканы. При настроенном КриптоПро сканы можно подписать по одному или списком."],
      ["events", "Выдача и сроки хранения", "Выдаёт копию всего комплекта или выбранных файлов. Можно задать срок хранения комплекта. Приём, выдача и уничтожение по акту отражаются в журналах."],
    ],
    guide: { url: GUIDE_URLS.archive, label: "Инструкция по Molvex Архиву", note: "Доступна администраторам Molvex" },
  },
  backup: {
    description: "Molvex Rendix сохраняет копии базы данных и файлов с серверов Molvex в выбранные папки.",
    features: [
      ["key", "Подключение по ключу", "Скопируйте ключ установки из Molvex. Программа определит адрес сервера и код доступа. Для каждого сервера выберите отдельную папку."],
      ["clock", "Копирование по расписанию", "Запускайте копирование вручную или включите ежедневное фоновое задание. Время запуска настраивается отдельно для каждого сервера."],
      ["verify", "Проверка копии", "Программа показывает дату последней успешной копии. Если сервер передаёт контрольные суммы файлов и сведения о копии базы, Rendix проверяет их и сообщает о расхождениях."],
    ],
    guide: { url: GUIDE_URLS.backup, label: "Инструкция по Molvex Rendix", note: "" },
  },
  pelorin: {
    description: "Molvex Pelorin связывает MV X и MV 9 с личным кабинетом ФГИС ФСА.",
    features: [
      ["plug", "Подключение через Molvex", "Программа получает адрес сервера и данные подключения из клиента Molvex. После входа во ФГИС в окне видна подключённая лаборатория."],
      ["sync", "Обмен с ФГИС", "Передача протоколов и работа со справочниками запускаются в Molvex. Pelorin передаёт команды и показывает их ход."],
      ["history", "Журнал обмена", "В журнале сохраняются результаты операций, в том числе те, которые требуют сверки."],
    ],
    guide: null,
  },
};

const linkAttrs = raw('target="_blank" rel="noopener noreferrer"');

/** The "tel:" link of a phone number as it is written for people. */
export function telURL(phone) {
  return `tel:${String(phone).replace(/[^0-9+]/g, "")}`;
}

/**
 * Creates the dialog. `mark` is optional image markup (our own, trusted);
 * without it both brand marks are shown, one per theme. `getOpener()`
 * returns the current URL-opening function or nothing.
 */
export function createAboutDialog({ version, mark = null, workspace = null, getOpener = () => null }) {
  const dialog = document.createElement("dialog");
  dialog.id = "app-about-dialog";
  dialog.className = "record-dialog app-about-dialog";
  dialog.setAttribute("aria-labelledby", "app-about-title");
  dialog.setAttribute("aria-describedby", "app-about-description");
  const markup =
    mark === null
      ? html`<span class="brand-mark brand-mark--light">${raw(BRAND_MARK_LIGHT)}</span><span class="brand-mark brand-mark--dark">${raw(BRAND_MARK_DARK)}</span>`
      : raw(mark);
  dialog.innerHTML = String(html`<form method="dialog" class="app-about">
  <header class="app-about__head">
    <span class="app-about__mark">${markup}</span>
    <div>
      <h2 id="app-about-title" class="app-about__title"></h2>
      <p class="app-about__version">Версия <span id="app-about-version">${version}</span></p>
    </div>
  </header>
  <div class="app-about__body">
    <p id="app-about-description" class="app-about__description"></p>
    <ul id="app-about-features" class="app-about__features"></ul>
    <section class="app-about__section" aria-labelledby="app-about-links-title">
      <h3 id="app-about-links-title">Сайт и документация</h3>
      <ul class="app-about__links">
        <li><a href="${SITE_URL}" ${linkAttrs}>${iconHTML("globe")}<span>Сайт Molvex</span>${iconHTML("external")}</a></li>
        <li id="app-about-guide-item" hidden><a id="app-about-guide" href="#" ${linkAttrs}>${iconHTML("file")}<span class="app-about__link-text"><span data-guide-label></span><small data-guide-note hidden></small></span>${iconHTML("external")}</a></li>
        <li><a href="${DOCUMENTATION_URL}" ${linkAttrs}>${iconHTML("book")}<span>Документация Molvex</span>${iconHTML("external")}</a></li>
      </ul>
    </section>
    <section class="app-about__section" aria-labelledby="app-about-support-title">
      <h3 id="app-about-support-title">Техническая поддержка</h3>
      <ul class="app-about__links">
        <li><a href="mailto:${SUPPORT_EMAIL}" ${linkAttrs}>${iconHTML("mail")}<span>${SUPPORT_EMAIL}</span>${iconHTML("external")}</a></li>
        <li><a href="${telURL(SUPPORT_PHONE)}" ${linkAttrs}>${iconHTML("phone")}<span>${SUPPORT_PHONE}</span></a></li>
        <li class="app-about__line">${iconHTML("clock")}<span>По будням с 09:00 до 18:00 МСК</span></li>
      </ul>
    </section>
  </div>
  <p id="app-about-link-error" class="form-error" role="alert" hidden></p>
  <footer class="app-about__foot">
    <button type="submit" class="button button--primary" value="close" data-about-close>${iconHTML("close")}<span>Закрыть</span></button>
  </footer>
</form>`);
  document.body.append(dialog);

  const linkError = dialog.querySelector("#app-about-link-error");
  let configured = null;
  let opener = null;

  dialog.addEventListener("click", (event) => {
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!link || !dialog.contains(link)) return;
    const open = getOpener();
    if (typeof open !== "function") return;
    event.preventDefault();
    linkError.hidden = true;
    linkError.textContent = "";
    Promise.resolve()
      .then(() => open(link.href))
      .catch(() => {
        linkError.textContent = LINK_ERROR;
        linkError.hidden = false;
      });
  });

  dialog.addEventListener("close", () => {
    const target = opener;
    opener = null;
    if (target && target !== document.body && target.isConnected && typeof target.focus === "function") target.focus();
    else workspace?.focus();
  });

  return {
    element: dialog,
    configure(edition, title) {
      if (!Object.hasOwn(ABOUT_EDITIONS, edition)) return false;
      if (configured === edition) return true;
      const texts = ABOUT_EDITIONS[edition];
      dialog.querySelector("#app-about-title").textContent = title;
      dialog.querySelector("#app-about-description").textContent = texts.description;
      dialog.querySelector("#app-about-features").innerHTML = String(
        html`${texts.features.map(
          ([name, heading, text]) =>
            html`<li class="app-about__feature">${iconHTML(name)}<div><h3>${heading}</h3><p>${text}</p></div></li>`,
        )}`,
      );
      const item = dialog.querySelector("#app-about-guide-item");
      const guide = texts.guide;
      item.hidden = guide === null;
      if (guide !== null) {
        const link = dialog.querySelector("#app-about-guide");
        link.href = guide.url;
        link.querySelector("[data-guide-label]").textContent = guide.label;
        const note = link.querySelector("[data-guide-note]");
        note.textContent = guide.note;
        note.hidden = guide.note === "";
      }
      configured = edition;
      return true;
    },
    show(openerElement = document.activeElement) {
      if (configured === null || dialog.open) return;
      opener = openerElement;
      linkError.hidden = true;
      linkError.textContent = "";
      dialog.showModal();
      // Focus moved by hand: the browser's own focusing scrolls the button
      // into view, which can push the head out of sight.
      dialog.querySelector("[data-about-close]").focus({ preventScroll: true });
      dialog.scrollTop = 0;
      dialog.querySelector(".app-about__body").scrollTop = 0;
    },
  };
}
