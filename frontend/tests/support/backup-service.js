// In the page (through fakePage): a scripted backup service that keeps the
// settings record like the real one (profiles get an id, a typed key
// becomes the key's server and the stored flag), answers statuses and
// background states from fields the test swaps, and leaves runs pending
// ("run:<id>") unless fake.run answers them.
export function backupService(fake, { settings, platform = null, background = { supported: false, enabled: false }, status = {}, statusError = {} }) {
  let stored = settings;
  let created = 0;
  fake.saved = [];
  fake.status = status;
  fake.background = background;
  fake.platform = platform;
  const fail = (text) => {
    throw new Error(text);
  };
  fake.handlers.GetSettings = () => stored;
  fake.handlers.GetBackupPlatformStatus = () => fake.platform ?? fail("неизвестный метод");
  fake.handlers.GetBackupProfileStatus = (id) => {
    if (statusError[id]) fail(statusError[id]);
    const answer = fake.status[id] ?? { state: "idle", message: "Копий ещё не было." };
    return typeof answer === "function" ? answer() : answer;
  };
  fake.handlers.GetBackupProfileBackground = () => fake.background;
  fake.handlers.SetBackupProfileBackground = (id, on) => (fake.setBackground ? fake.setBackground(id, on) : { supported: true, enabled: on });
  fake.handlers.RunBackupProfile = (id, request) => (fake.run ? fake.run(id, request) : fake.defer(`run:${id}`));
  fake.handlers.ReadBackupSetupKey = (key) => (fake.readKey ? fake.readKey(key) : `https://${key.split(":")[0]}.example.org`);
  fake.handlers.CheckBackupConnection = (id, server, key) => (fake.check ? fake.check(id, server, key) : null);
  fake.handlers.clipboardText = () => (typeof fake.clipboard === "function" ? fake.clipboard() : fake.clipboard);
  fake.handlers.chooseFolder = () => fake.folder ?? "";
  fake.handlers.SaveSettings = (record) => {
    fake.saved.push(record);
    if (fake.saveError) fail(fake.saveError(record));
    const before = new Map((stored.backupProfiles ?? []).map((p) => [p.id, p]));
    stored = {
      ...stored,
      backupEnabled: record.backupEnabled,
      backupProfiles: record.backupProfiles.map((p) => {
        const old = before.get(p.id) ?? {};
        const serverUrl = p.accessCode ? `https://${p.accessCode.split(":")[0]}.example.org` : p.serverUrl;
        return {
          id: p.id || `new-${++created}`,
          serverUrl,
          outputDir: p.outputDir,
          scheduleTime: p.scheduleTime,
          keyStored: Boolean(p.accessCode) || Boolean(old.keyStored),
          networkLogin: p.networkLogin ?? old.networkLogin ?? "",
          networkPasswordStored: p.clearNetworkPassword ? false : Boolean(p.networkPassword) || Boolean(old.networkPasswordStored),
        };
      }),
    };
    return stored;
  };
}
