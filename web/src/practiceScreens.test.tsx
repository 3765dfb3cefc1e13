import { describe, expect, it } from "vitest";
import { coachScreenComponents, screenTitle, type ScreenId } from "./practice";

// Every screen the hub can open has its own component: none falls back to an
// empty page.
describe("the coach's screens", () => {
  const ids: Exclude<ScreenId, "hub">[] = ["breathing", "pace", "filler", "listening", "speech", "interview", "reports", "fillers"];
  it.each(ids)("%s has a component and a title", (id) => {
    expect(coachScreenComponents()[id]).toBeTypeOf("function");
    expect(screenTitle(id)).toBeTruthy();
  });
});
