import { render } from 'preact';
import { TitleBar } from './TitleBar';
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
