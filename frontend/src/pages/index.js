import "../styles/main.css";
import * as gridLayer from "../grid/index.js";
import { installArchivePages } from "../main/archive-pages.js";
import { installPlaceholders } from "../main/placeholders.js";
import { rearm } from "../main/poll.js";
import { installSettingsPage } from "../main/settings-page.js";
import { setPollScheduler, startShell } from "../main/shell.js";

installSettingsPage();
installPlaceholders();
installArchivePages(gridLayer);
setPollScheduler(rearm);
startShell();
