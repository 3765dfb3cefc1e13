// The overlay page is plain DOM code: no React, only the bridge, the theme
// and the shared vocabulary. Its styles live in the page's one inline style
// element (which carries the per-response style nonce) or are set through
// `element.style`; the policy of this page does not honour style attributes
// in the markup.
import { learnDesktopPlatform } from "./desktopWords";
import { emit, initTheme, invoke, listen } from "./theme";
import { startOverlay } from "./overlayPage";

initTheme();

// The desktop's words are known before the pill shows its first text.
void learnDesktopPlatform(() => invoke("get_app_info"), navigator.userAgent).then(() =>
  startOverlay(document, {
    invoke,
    listen: (event, handler) => listen(event, (e) => handler(e.payload)),
    emit,
  }),
);
