// A scripted page runtime for the main window's page tests, served in place
// of the binding script's runtime. The test's init script defines
// window.__fake (see main-page.mjs) before any page script runs; every call
// is recorded there by its qualified name and answered by the handler
// registered for the method's short name.

const fake = window.__fake;

function answer(name, args) {
  fake.calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
  const short = name.includes(".") ? name.slice(name.lastIndexOf(".") + 1) : name;
  const handler = fake.handlers[short] ?? fake.handlers[name];
  if (!handler) return Promise.reject(new Error(`нет ответа для ${short}`));
  return Promise.resolve().then(() => handler(...args));
}

export const fakeRuntime = {
  call: (name, args) => answer(name, args),
  openURL: (url) => answer("openURL", [url]),
  clipboardText: () => answer("clipboardText", []),
  chooseFolder: (options) => answer("chooseFolder", [options]),
  onEvent: (name, handler) => {
    window.addEventListener(name, () => handler());
  },
};
