import "../styles/main.css";
import * as gridLayer from "../grid/index.js";
import { installArchivePages } from "../main/archive-pages.js";
import { installBackupPage } from "../main/backup-page.js";
import { installBackupSettings } from "../main/backup-settings.js";
import { rearm } from "../main/poll.js";
import { installSettingsPage } from "../main/settings-page.js";
import { setPollScheduler, startShell } from "../main/shell.js";

installSettingsPage();
installBackupSettings();
installBackupPage();
installArchivePages(gridLayer);
setPollScheduler(rearm);
startShell();
