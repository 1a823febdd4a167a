import "../styles/pelorin.css";
import { startPage } from "../pelorin/page.js";

startPage();
