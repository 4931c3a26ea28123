import { render } from 'preact';
import { TitleBar } from './TitleBar';
import { pageHandBackHost, restoreHandBack } from './backup';
import type { BenchPlan } from './bench';
import { invoke, listen } from './ipc';
import { App } from './reader/App';
import { confirmBoot } from './settings/updatesApi';
import { startTheme } from './theme';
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

async function start() {
  if (await restoreHandBack(pageHandBackHost())) return;
  render(<Shell />, document.getElementById('app')!);
  // The start-up watchdog restored another interface: fetch every asset anew.
  listen('ui-update:reload', () => window.location.reload());
  void confirmBoot();
  // Docker Desktop installed but stopped is brought up, so the service
  // containers come back on their own; the answer is not needed here.
  void invoke('docker_autostart').catch(() => {});
  // The frame after the first render has been painted by then; the host
  // reports it when asked to (start-up benchmark).
  requestAnimationFrame(() =>
    setTimeout(() => {
      void invoke('shell:first_paint').catch(() => {});
      // The round-trip benchmark's plan, when the program was started with one.
      void invoke<BenchPlan | null>('shell:bench_plan')
        .then((plan) => plan && import('./bench').then((bench) => bench.runPlan(plan)))
        .catch(() => {});
    }, 0),
  );
}

void start();
