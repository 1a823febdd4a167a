import "../styles/base.css";
import { renderPlaceholder } from "./placeholder.js";

renderPlaceholder(document.getElementById("app"), document.title);
