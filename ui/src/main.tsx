import { render } from 'preact';
import { TitleBar } from './TitleBar';
import { pageHandBackHost, restoreHandBack } from './backup';
import type { BenchPlan } from './bench';
import { invoke, listen } from './ipc';
import { loadAllLazy } from './lazy';
import { App } from './reader/App';
import { confirmBoot } from './settings/updatesApi';
import { releaseWindowIcon, startTheme } from './theme';
import './styles.css';

function Shell() {
  return (
    <div class="shell">
      <TitleBar />
      <App />
    </div>
  );
}

// The saved theme paints the first frame at once; a restore's preferences,
// when there are any, replace it and reload before anything is rendered.
startTheme();

// Runs `cb` once the frame being drawn now is on screen, or after a short
// while when no frame comes (a window that starts hidden draws none).
function afterFirstFrame(cb: () => void): void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    cb();
  };
  requestAnimationFrame(() => setTimeout(once, 0));
  setTimeout(once, 200);
}

async function start() {
  if (await restoreHandBack(pageHandBackHost())) return;
  // Asked for before the render, so this frame callback runs ahead of the
  // effects' own: the report leaves once the rendered frame is painted, not
  // after the commands the effects send. The host reports it when asked to
  // (start-up benchmark).
  requestAnimationFrame(() =>
    setTimeout(() => {
      void invoke('shell:first_paint').catch(() => {});
      // The round-trip benchmark's plan, when the program was started with one.
      void invoke<BenchPlan | null>('shell:bench_plan')
        .then((plan) => plan && import('./bench').then((bench) => bench.runPlan(plan)))
        .catch(() => {});
    }, 0),
  );
  render(<Shell />, document.getElementById('app')!);
  // The start-up watchdog restored another interface: fetch every asset anew.
  listen('ui-update:reload', () => window.location.reload());
  // Nothing in the first frame waits for these: they leave after it.
  afterFirstFrame(() => {
    releaseWindowIcon();
    void confirmBoot();
    // Docker Desktop installed but stopped is brought up, so the service
    // containers come back on their own; the answer is not needed here.
    void invoke('docker_autostart').catch(() => {});
    // The chunks the first frame did not need, so none is waited for later.
    setTimeout(loadAllLazy, 0);
  });
}

void start();
