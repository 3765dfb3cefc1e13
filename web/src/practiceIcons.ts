// The coach's picture icons: monochrome glyphs the page fills with the text
// colour through a CSS mask (PracticeIcon in practice.tsx).
import audio from "./practice-icons/audio.png";
import checkCircle from "./practice-icons/check-circle.png";
import clock from "./practice-icons/clock.png";
import impromptu from "./practice-icons/impromptu.png";
import interactiveQna from "./practice-icons/interactive-qna.png";
import interview from "./practice-icons/interview.png";
import micOn from "./practice-icons/mic-on.png";
import pause from "./practice-icons/pause.png";
import pausetime from "./practice-icons/pausetime.png";
import play from "./practice-icons/play.png";
import realtime from "./practice-icons/realtime.png";
import retry from "./practice-icons/retry.png";
import scripted from "./practice-icons/scripted.png";
import speech from "./practice-icons/speech.png";
import volume from "./practice-icons/volume.png";

export const practiceIconUrls: Record<string, string> = {
  impromptu,
  scripted,
  "interactive-qna": interactiveQna,
  speech,
  interview,
  play,
  pause,
  retry,
  clock,
  volume,
  "check-circle": checkCircle,
  realtime,
  pausetime,
  audio,
  "mic-on": micOn,
};
