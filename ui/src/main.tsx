import { render } from 'preact';
import { TitleBar } from './TitleBar';
import { invoke } from './ipc';
import './styles.css';

function App() {
  return (
    <div class="shell">
      <TitleBar />
      <main class="content" />
    </div>
  );
}

render(<App />, document.getElementById('app')!);
// The frame after the first render has been painted by then; the host
// reports it when asked to (start-up benchmark).
requestAnimationFrame(() => setTimeout(() => void invoke('shell:first_paint').catch(() => {}), 0));
