import "../styles/main.css";
import { installPlaceholders } from "../main/placeholders.js";
import { rearm } from "../main/poll.js";
import { installSettingsPage } from "../main/settings-page.js";
import { setPollScheduler, startShell } from "../main/shell.js";

installSettingsPage();
installPlaceholders();
setPollScheduler(rearm);
startShell();
