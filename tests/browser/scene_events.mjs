// Loads the test page from the authoring listener in headless Chromium and saves a scene the way
// the authoring application does. Prints what the page saw as one JSON line and exits 0 when it
// is right, 1 with the reason otherwise.
//
//   node scene_events.mjs http://127.0.0.1:PORT /usr/bin/chromium
import puppeteer from "puppeteer-core";

const [base, chromium] = process.argv.slice(2);
const scene = {
  kind: "HalvexMRSpatialScene",
  version: 1,
  objects: [{ objectId: "lamp", displayName: "Lamp" }],
};

function check(result) {
  const failures = [];
  const expect = (ok, what) => { if (!ok) failures.push(what); };
  expect(result.sessionStatus === 200, "the session was not issued");
  expect(result.unguardedStatus === 403, "a write without the CSRF token was not refused");
  expect(result.savedStatus === 200, "the scene was not saved");
  expect(Array.isArray(result.outline) && result.outline.length === 2, "the outline is not root and lamp");
  const kinds = result.events.map((seen) => seen.kind);
  expect(JSON.stringify(kinds) === JSON.stringify(["workspace", "scene"]), "events were " + JSON.stringify(kinds));
  const [workspace, saved] = result.events.map((seen) => seen.event);
  expect(workspace?.payload?.projectId === "browser-demo", "the workspace event names another project");
  expect(JSON.stringify(saved?.payload) === JSON.stringify({ objectCount: 1, revision: 1 }),
         "the scene event payload is " + JSON.stringify(saved?.payload));
  return failures;
}

let browser;
let status = 1;
try {
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    // Tests run as root, where Chromium's own sandbox cannot start.
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check"],
    timeout: 30000,
  });
  const page = await browser.newPage();
  const loaded = await page.goto(base + "/authoring/index.html", { waitUntil: "load", timeout: 30000 });
  if (!loaded || loaded.status() !== 200) throw new Error("the test page answered " + loaded?.status());
  const result = await page.evaluate((s) => window.saveSceneAndWatch("browser-demo", s), scene);
  console.log(JSON.stringify(result));
  const failures = check(result);
  if (failures.length === 0) {
    status = 0;
  } else {
    console.error(failures.join("\n"));
  }
} catch (error) {
  console.error(String(error?.stack ?? error));
} finally {
  if (browser) await browser.close();
}
process.exit(status);
