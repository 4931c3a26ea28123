import { render } from 'preact';
import { useState } from 'preact/hooks';
import { TitleBar } from './TitleBar';
import { invoke } from './ipc';
import { applyTheme } from './theme';
import { SettingsView } from './settings';
import './styles.css';

const stored = localStorage.getItem('tl-theme');
applyTheme(stored === 'light' || stored === 'dark' ? stored : 'system');

function App() {
  const [settings, setSettings] = useState(false);
  return (
    <div class="shell">
      <TitleBar />
      <main class="content">
        {settings ? (
          <SettingsView onClose={() => setSettings(false)} />
        ) : (
          <button type="button" aria-label="设置" onClick={() => setSettings(true)}>⚙</button>
        )}
      </main>
    </div>
  );
}

render(<App />, document.getElementById('app')!);
// The frame after the first render has been painted by then; the host
// reports it when asked to (start-up benchmark).
requestAnimationFrame(() => setTimeout(() => void invoke('shell:first_paint').catch(() => {}), 0));
