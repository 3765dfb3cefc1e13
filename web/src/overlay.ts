// The overlay page is plain DOM code: no React, only the bridge and the theme.
// Its styles live in the page's one inline style element (which carries the
// per-response style nonce) or are set through `element.style`; the policy
// of this page does not honour style attributes in the markup.
import { initTheme, invoke } from "./theme";
import { describeError, showStatus } from "./status";

initTheme();

invoke<boolean>("get_live_preview")
  .then((on) => showStatus("ok", `Connected: live preview ${on ? "on" : "off"}`))
  .catch((e: unknown) => showStatus("error", describeError(e)));
